#pragma once

// The pop-up menu picker of the settings rows, drawn in the window's colours, light or dark: the
// entry shown, with its icon, and the menu's chevrons on a rounded field; the open menu in the
// same colours. It is as wide as its longest entry, so that no entry is cut.
//
// Choosing costs the tablet a reconnect, so the picker chooses only on a deliberate pick from
// its open menu: a wheel step over it does nothing, the arrow keys open the menu instead of
// stepping through the entries, and an entry without a `choose` action (the one in effect) does
// nothing when picked. The entries are laid in again only when their texts or icons changed, and
// never while the menu is open: the last ones given are laid in once it has closed.

#include <QComboBox>
#include <QImage>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace orvane {

class MenuPicker : public QComboBox {
public:
    struct Entry {
        QString text;
        // A template (black on transparent), tinted in the text colour where it is drawn; null
        // for no icon.
        QImage icon;
        // What picking the entry does; none when it would change nothing.
        std::function<void()> choose;
    };

    static constexpr double iconSide = 18;

    explicit MenuPicker(const QString& accessibleName, QWidget* parent = nullptr);

    // Shows `entries` with the one at `selected` as the current one; while the menu is open,
    // kept until it closes.
    void setEntries(std::vector<Entry> entries, int selected);
    bool isMenuOpen() const { return menuOpen_; }
    const std::vector<Entry>& entries() const { return entries_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    void showPopup() override;
    void hidePopup() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void layIn(std::vector<Entry> entries, int selected);
    void layInPending();
    void menuClosed();
    void colourMenu();
    QRectF fieldRect() const;

    std::vector<Entry> entries_;
    std::optional<std::pair<std::vector<Entry>, int>> pending_;
    bool menuOpen_ = false;
};

} // namespace orvane
