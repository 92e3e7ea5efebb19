/*
 * Builds the error text and keeps its parts for callers. The base class is initialised first, so
 * it reads field before field_ takes it by move.
 */
#include "OrvaneTransport/EncodeLimitError.hpp"

#include <utility>

namespace orvane::transport {

EncodeLimitError::EncodeLimitError(std::string field, std::uint64_t value, std::uint64_t limit)
    : std::length_error("Cannot encode " + field + ": " + std::to_string(value) +
                        " exceeds the limit of " + std::to_string(limit))
    , field_(std::move(field))
    , value_(value)
    , limit_(limit) {}

} // namespace orvane::transport
