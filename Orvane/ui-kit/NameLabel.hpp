#pragma once

// How the windows show a tablet's name, which the tablet chose and anyone on the network can
// fake: the shown form of the name (one line, no controls or direction controls), cut to the room
// it has. A name standing alone in a label needs nothing more; inside a sentence it goes in an
// isolate (isolatedName). Every view that shows a name goes through here.

#include "Orvane/ui-kit/TokenLabel.hpp"

#include <QFont>
#include <QString>
#include <string_view>

namespace orvane {

// The whole shown name: for tooltips and accessible names.
QString wholeName(std::string_view name);

// The shown name inside an isolate, for a sentence of ours that holds it.
QString nameInSentence(std::string_view name);

// The shown name cut to `room` pixels of `font` (in the middle unless `mode` says otherwise).
QString elidedName(std::string_view name, const QFont& font, qreal room,
                   Qt::TextElideMode mode = Qt::ElideMiddle);

// A label of one name: one line, drawn cut in the middle to whatever width its layout gives it;
// its text, tooltip and accessible name are the whole shown name. It asks for the width of the
// whole name, up to hintWidthLimit so that a window sized to its content does not grow with a name,
// takes more when given it and less without growing taller.
class NameLabel : public TokenLabel {
public:
    static constexpr int hintWidthLimit = 280;

    NameLabel(std::string_view name, ColorToken colour, const QFont& font,
              QWidget* parent = nullptr);

    void setName(std::string_view name);
    // The whole name, as the tooltip shows it.
    const QString& name() const { return whole_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString whole_;
};

} // namespace orvane
