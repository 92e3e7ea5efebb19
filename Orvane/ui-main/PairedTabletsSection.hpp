#pragma once

// The body of the paired-tablets sheet: every paired tablet, oldest pairing first, with its name
// and pairing date, and removal after a confirmation. A removed tablet is forgotten with its
// display choices and must be approved again; a tablet that is connected stays connected until
// it goes. When the list could not be written the section says so: the removal then lasts only
// until the application quits. Main thread only.

#include "Orvane/link/TrustedDeviceStore.hpp"
#include "Orvane/shared/TrustedDevice.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace orvane {

class GlassPanel;
class TokenLabel;

// Writes the paired tablets (oldest pairing first); false when that failed (logged by the store).
using SaveTrustedDevices = std::function<bool(const std::vector<TrustedDevice>&)>;

// "Paired " and the date in the locale's abbreviated date and short time.
QString pairedDateText(ReferenceDate pairedAt, const QLocale& locale);

class PairedTabletsSection : public QWidget {
public:
    static constexpr int maxListHeight = 300;
    // The room the confirmation leaves beside its title for the window manager's icon, buttons
    // and margins.
    static constexpr int titleBarAllowance = 120;
    static constexpr std::string_view saveFailedCaption =
        "The list of paired tablets could not be saved. The removed tablet will be paired again "
        "the next time Orvane opens.";

    PairedTabletsSection(TrustedDeviceStore& store, SaveTrustedDevices save, bool clientConnected,
                         QWidget* parent = nullptr);

    // The host's connection state; a change lists a tablet approved meanwhile.
    void setClientConnected(bool connected);

    void reload();
    // Asks for confirmation before `device` is removed.
    void requestRemoval(const TrustedDevice& device);
    // Forgets `device` with its display choices and writes the remaining list.
    void remove(const TrustedDevice& device);
    // Runs after a removal, for what shows the paired tablets beside the sheet.
    std::function<void()> onRemoved;

    const std::vector<TrustedDevice>& devices() const { return devices_; }
    const std::optional<TrustedDevice>& pendingRemoval() const { return pendingRemoval_; }
    bool saveFailed() const { return saveFailed_; }
    // The confirmation on screen, if any.
    QMessageBox* confirmation() const { return confirmation_; }
    // Whether the rows scroll inside the 300-point area.
    bool scrolls() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildRows();
    void answerConfirmation(bool remove);

    TrustedDeviceStore& store_;
    SaveTrustedDevices save_;
    bool clientConnected_;
    std::vector<TrustedDevice> devices_;
    std::optional<TrustedDevice> pendingRemoval_;
    bool saveFailed_ = false;

    QVBoxLayout* layout_;
    TokenLabel* emptyCaption_;
    QScrollArea* scroll_;
    GlassPanel* panel_;
    TokenLabel* failureCaption_;
    QPointer<QMessageBox> confirmation_;
};

} // namespace orvane
