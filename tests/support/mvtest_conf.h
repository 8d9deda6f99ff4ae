// Settings of the process-wide configuration changed for one scope: a test sets the field it
// needs and the old value comes back when the scope ends, whatever way the test leaves it.
#pragma once

#include <atomic>

namespace mvtest {

template <class Field>
struct SettingValue {
    using type = Field;
};
template <class T>
struct SettingValue<std::atomic<T>> {
    using type = T;
};

// Sets `field` (a plain or atomic member of the configuration record) to `value` for the life
// of the object.
template <class Field>
class ScopedSetting {
public:
    using Value = typename SettingValue<Field>::type;
    ScopedSetting(Field& field, Value value) : m_field(field), m_old(field) { m_field = value; }
    ~ScopedSetting() { m_field = m_old; }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    Field& m_field;
    Value m_old;
};

}  // namespace mvtest
