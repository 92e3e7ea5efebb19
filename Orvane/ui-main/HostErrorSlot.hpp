#pragma once

#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/ui-main/HostControls.hpp"

#include <QWidget>
#include <memory>

class QVBoxLayout;

namespace orvane {

class BorderedButton;
class TokenLabel;

// The host's error and its remedy: the error message (caption font, danger colour, wrapped to
// its full height) when there is one, then, when the host offers it, a small bordered button
// that restarts the application (HostStateModel::restartApp). With neither, the slot is hidden and
// takes no space. Stacked vertically; a container may take the two widgets apart. Built without
// a parent, it shows itself only once a container takes it.
class HostErrorSlot : public QWidget {
public:
    explicit HostErrorSlot(std::shared_ptr<HostStateModel> model, QWidget* parent = nullptr);
    ~HostErrorSlot() override;

    TokenLabel* messageLabel() const { return message_; }
    BorderedButton* restartButton() const { return button_; }

    // Reads the host state again (also called on each of its changes).
    void refresh();

protected:
    bool event(QEvent* event) override;

private:
    std::shared_ptr<HostStateModel> model_;
    HostStateModel::ObserverID observer_ = 0;
    QVBoxLayout* layout_;
    TokenLabel* message_;
    BorderedButton* button_;
};

} // namespace orvane
