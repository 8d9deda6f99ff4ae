// HSCGopRef: one reference to a shared HSCGop, held as a value. Adopting a GOP performs the
// reference protocol's AddRef; dropping the handle (reset, destruction, assignment) performs its
// Release, with the protocol's delete on the last reference and its fatal report on underflow.
// So the protocol, its logs and its counts stay exactly as before while no holder can forget a
// release on an early return or an exception.
#pragma once

#include <cstddef>
#include <utility>

#include "mvcommondata.h"

class HSCGopRef {
public:
    HSCGopRef() = default;
    HSCGopRef(std::nullptr_t) {}
    ~HSCGopRef() { reset(); }

    // Takes a new reference on `gop` (AddRef); null gives an empty handle.
    static HSCGopRef Adopt(HSCGop* gop) {
        if (gop != nullptr) gop->AddRef();
        return HSCGopRef(gop);
    }
    // Wraps a reference the caller already holds (one handed out by the GOP cache, or a
    // list entry that owns one): no AddRef, and the handle's drop gives that reference back.
    static HSCGopRef FromHeld(HSCGop* gop) { return HSCGopRef(gop); }

    // Copies take a reference of their own; moves hand the one reference over.
    HSCGopRef(const HSCGopRef& other) : m_gop(other.m_gop) {
        if (m_gop != nullptr) m_gop->AddRef();
    }
    HSCGopRef(HSCGopRef&& other) noexcept : m_gop(std::exchange(other.m_gop, nullptr)) {}
    HSCGopRef& operator=(const HSCGopRef& other) {
        if (this != &other) {
            if (other.m_gop != nullptr) other.m_gop->AddRef();
            reset();
            m_gop = other.m_gop;
        }
        return *this;
    }
    HSCGopRef& operator=(HSCGopRef&& other) noexcept {
        if (this != &other) {
            reset();
            m_gop = std::exchange(other.m_gop, nullptr);
        }
        return *this;
    }

    // Gives the reference back (Release); returns true when that deleted the GOP. No-op, false,
    // when empty.
    bool reset() {
        HSCGop* gop = std::exchange(m_gop, nullptr);
        return gop != nullptr && gop->Release();
    }
    // Hands the reference out of the handle without releasing it (for a queue item or a list
    // that owns references); the caller now owns it.
    [[nodiscard]] HSCGop* Detach() { return std::exchange(m_gop, nullptr); }

    HSCGop* get() const { return m_gop; }
    HSCGop* operator->() const { return m_gop; }
    HSCGop& operator*() const { return *m_gop; }
    explicit operator bool() const { return m_gop != nullptr; }

private:
    explicit HSCGopRef(HSCGop* gop) : m_gop(gop) {}
    HSCGop* m_gop = nullptr;
};

// Disposes of a GOP that its creator never handed on (reference count 0): takes a reference and
// releases it at once, which deletes it through the reference protocol. Returns whether the GOP
// was deleted (false means somebody else still holds it).
inline bool HSCGopDropUnshared(HSCGop* gop) { return HSCGopRef::Adopt(gop).reset(); }
