// Readiness registry: listeners, the start-up scan and lasting faults.
#include "mvreadiness.h"

void MvReadiness::ExpectListener(const std::string& name, uint16_t port) {
    if (port == 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Listener& l : m_listeners)
        if (l.name == name && l.port == port) return;
    m_listeners.push_back(Listener{name, port, false});
}

void MvReadiness::ListenerUp(uint16_t port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Listener& l : m_listeners)
        if (l.port == port) l.up = true;
}

void MvReadiness::MarkScanned() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanned = true;
}

bool MvReadiness::Scanned() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanned;
}

void MvReadiness::Fail(const std::string& what, const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& f : m_failures)
        if (f.first == what) return;
    m_failures.emplace_back(what, reason);
}

MvReadiness::Status MvReadiness::Check() const {
    Status s;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A failure is named first: it is what an operator must act on.
    for (const auto& f : m_failures) s.reasons += f.first + " failed: " + f.second + "\n";
    if (!m_scanned) s.reasons += "storage scan in progress\n";
    for (const Listener& l : m_listeners)
        if (!l.up) s.reasons += "listener " + l.name + " (port " + std::to_string(l.port) + ") not up\n";
    s.ready = s.reasons.empty();
    return s;
}

MvReadiness& MvProcessReadiness() {
    static MvReadiness readiness;
    return readiness;
}
