#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvane {

// Bytes that are built once and then only read: copies share one buffer, nothing can change it
// afterwards, and any thread may read it. Two values are equal when their bytes are.
class SharedBytes {
public:
    SharedBytes() = default;
    explicit SharedBytes(std::vector<std::uint8_t> bytes)
        : storage_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

    std::span<const std::uint8_t> bytes() const noexcept {
        return storage_ ? std::span<const std::uint8_t>(*storage_)
                        : std::span<const std::uint8_t>();
    }
    const std::uint8_t* data() const noexcept { return storage_ ? storage_->data() : nullptr; }
    std::size_t size() const noexcept { return storage_ ? storage_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    std::span<const std::uint8_t>::iterator begin() const noexcept { return bytes().begin(); }
    std::span<const std::uint8_t>::iterator end() const noexcept { return bytes().end(); }

    bool operator==(const SharedBytes& other) const noexcept;

    // The buffer itself, for handing the bytes on without a copy (none when empty-constructed).
    const std::shared_ptr<const std::vector<std::uint8_t>>& storage() const noexcept {
        return storage_;
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> storage_;
};

} // namespace orvane
