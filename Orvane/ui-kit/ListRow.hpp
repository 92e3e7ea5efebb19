#pragma once

#include "Orvane/ui-kit/BrandPalette.hpp"

#include <QString>
#include <QWidget>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvane {

class TokenLabel;

namespace viewtext {

// UTF-8 text as Qt's string.
inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A copy key's text as Qt's string.
template <typename Copy>
requires std::is_enum_v<Copy> QString qs(Copy copy) {
    return qs(text(copy));
}

} // namespace viewtext

// A symbol drawn in one colour token, in a fixed square.
class SymbolIcon : public QWidget {
public:
    SymbolIcon(std::string symbol, ColorToken colour, int side, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    ColorToken colour_;
};

// Lays out a list row on `row`: the icon tile, the title over a wrapping second line in
// `secondColour`, and the control, when there is one, at the end. Returns the second line.
TokenLabel* layOutListRow(QWidget* row, std::string icon, const QString& title,
                          const QString& secondLine, ColorToken secondColour, QWidget* control);

} // namespace orvane
