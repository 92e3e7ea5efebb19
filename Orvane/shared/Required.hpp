#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

namespace orvane {

// A collaborator that a composition must name. It has no default, so a member of this type
// left out of a designated initializer does not compile (nor does `= {}`): a part that a
// composition forgets cannot silently do nothing. Where a part may really be absent, the
// composition says so (`nullptr`).
template <class T> class Required {
public:
    template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Required> && std::constructible_from<T, U&&>)
        Required(U&& value)
        : value_(std::forward<U>(value)) {}

    const T& get() const { return value_; }

private:
    T value_;
};

} // namespace orvane
