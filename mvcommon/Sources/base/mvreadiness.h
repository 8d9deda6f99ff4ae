// Readiness of the server, for the /health answer and a service manager's start-up notice: the
// listeners the configuration asks for report that they listen, the start-up scan of the media
// reports that it is done, and a part that fails for good (a medium that cannot be opened or
// that returns an I/O error) reports why. Ready means scanned, every expected listener up and
// nothing failed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class MvReadiness {
public:
    MvReadiness() = default;
    MvReadiness(const MvReadiness&) = delete;
    MvReadiness& operator=(const MvReadiness&) = delete;

    // A listener the configuration asks for: `name` is its service ("hls") in the reason text.
    // Port 0 is ignored (a listener that is not configured).
    void ExpectListener(const std::string& name, uint16_t port);
    // Something listens on `port` now: every expected listener of that port is up.
    void ListenerUp(uint16_t port);
    // The start-up scan of the media is over.
    void MarkScanned();
    bool Scanned() const;
    // A lasting fault of a part (`what`, say "storage(1)"); the part's first reason is kept.
    void Fail(const std::string& what, const std::string& reason);

    struct Status {
        bool ready = false;
        // Why not ready, one reason a line (each ending in a line feed); empty when ready.
        std::string reasons;
    };
    Status Check() const;

private:
    struct Listener {
        std::string name;
        uint16_t port;
        bool up;
    };
    mutable std::mutex m_mutex;
    bool m_scanned = false;
    std::vector<Listener> m_listeners;
    std::vector<std::pair<std::string, std::string>> m_failures;  // part, reason
};

// The process-wide registry (created on first use).
MvReadiness& MvProcessReadiness();
