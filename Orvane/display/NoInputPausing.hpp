#pragma once

#include "Orvane/shared/InputPausing.hpp"

namespace orvane {

// Stands in for the input injector until it exists: display operations pause and resume input
// through it, and nothing happens.
class NoInputPausing final : public InputPausing {
public:
    void pause() override {}
    void resume() override {}
};

} // namespace orvane
