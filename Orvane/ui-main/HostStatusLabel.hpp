#pragma once

#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/ui-main/HostControls.hpp"

#include <QFont>
#include <QWidget>
#include <functional>
#include <memory>

namespace orvane {

// A coloured dot (9 × 9) and the host's state in a word, 8 points apart, redrawn when the host
// state changes. One accessibility element named by the word.
class HostStatusLabel : public QWidget {
public:
    HostStatusLabel(std::shared_ptr<HostStateModel> model, const QFont& font,
                    QWidget* parent = nullptr);
    // The same label over another source of the word (previews of states, such as streaming,
    // that only a connected tablet brings about); call refresh() after it changed.
    HostStatusLabel(std::function<HostStatusWord()> source, const QFont& font,
                    QWidget* parent = nullptr);
    ~HostStatusLabel() override;

    QString word() const;
    // Where the dot is drawn.
    QRectF dotRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<HostStateModel> model_;
    std::function<HostStatusWord()> source_;
    HostStateModel::ObserverID observer_ = 0;
};

} // namespace orvane
