#pragma once

#include <QWidget>
#include <string>

namespace orvane {

// The icon tile at the head of a list row: the symbol in the accent colour, centred in 28 × 28,
// on a rounded square (radius 8) of the accent at 0.12. Hidden from accessibility.
class SymbolTile : public QWidget {
public:
    static constexpr int side = 28;
    static constexpr double symbolSide = 17;

    explicit SymbolTile(std::string symbol, QWidget* parent = nullptr);

    const std::string& symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
};

} // namespace orvane
