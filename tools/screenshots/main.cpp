// Renders the interface's shared views in each of their states into PNG files, so that a person
// can look at them: the brand mark and the tray image, backgrounds, panels, buttons, chips, the
// host controls in each state, the QR codes, the symbols and the palette.

#include "Orvane/ui-kit/AuroraBackground.hpp"
#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/GlassButton.hpp"
#include "Orvane/ui-kit/GlassPanel.hpp"
#include "Orvane/ui-kit/InfoChip.hpp"
#include "Orvane/ui-kit/TokenLabel.hpp"
#include "Orvane/ui-main/HeroPillButton.hpp"
#include "Orvane/ui-main/HostControls.hpp"
#include "Orvane/ui-main/HostErrorSlot.hpp"
#include "Orvane/ui-main/HostStatusLabel.hpp"
#include "Orvane/ui-main/MenuBarContent.hpp"
#include "Orvane/ui-main/OrvaneMark.hpp"
#include "Orvane/ui-main/PopoverRowButton.hpp"
#include "Orvane/ui-main/QRCodeView.hpp"
#include "Platform/shell/RecordingApplicationShell.hpp"
#include "Platform/shell/Symbols.hpp"
#include "Platform/system/PlatformWords.hpp"
#include "tests/support/HostStateRig.hpp"
#include "tests/support/WidgetTestSupport.hpp"
#include "tools/screenshots/RenderToFile.hpp"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QEventLoop>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>
#include <memory>

namespace orvane {
namespace {

// Set by main before the first picture is drawn, then read as the target folder for the whole run.
QString outputFolder;
// Pictures counted so far. main turns a final count of zero into exit status 1.
int written = 0;

// The widget is shown so that its layout and style are in effect when it is rendered, and hidden
// again afterwards. A failed write leaves the count as it was and the run goes on with the next
// picture.
void save(QWidget& widget, const QString& name, double ratio = 2.0) {
    widget.adjustSize();
    widget.show();
    if (renderToFile(widget, outputFolder, name, ratio)) {
        ++written;
    }
    widget.hide();
}

// Runs a nested event loop for the given time, so that timers, animations and repaints advance. A
// plain sleep on this thread would hold them all up.
void wait(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// A board: the aurora background with a title and rows of captioned items.
class Board : public AuroraBackground {
public:
    Board(const QString& title, Appearance appearance) {
        setAppearance(this, appearance);
        // Installed on the board itself, so widgets that enter this layout later become children
        // of the board and are deleted with it.
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(24, 20, 24, 24);
        layout_->setSpacing(14);
        layout_->addWidget(
            new TokenLabel(title, BrandPalette::textPrimary, BrandPalette::titleFont.font(), this));
    }

    // A row of items, each with a caption under it.
    void addRow(const std::vector<std::pair<QString, QWidget*>>& items) {
        // Items may come without a parent. The row and its cells are not attached to any widget
        // yet; Qt gives the items their parent when the finished row is added to the board's
        // layout at the end.
        auto* row = new QHBoxLayout;
        row->setSpacing(24);
        for (const auto& [caption, item] : items) {
            auto* cell = new QVBoxLayout;
            cell->setSpacing(6);
            // With an alignment set, the item keeps its own width instead of stretching to that of
            // a longer caption below it.
            cell->addWidget(item, 0, Qt::AlignLeft | Qt::AlignVCenter);
            cell->addWidget(new TokenLabel(caption, BrandPalette::textSecondary,
                                           BrandPalette::captionFont.font(), this));
            // Takes up the spare height in a cell shorter than its neighbours, so items in a row
            // start at the same upper edge.
            cell->addStretch();
            row->addLayout(cell);
        }
        // Keeps the cells packed to the left when another row makes the board wider than this one
        // needs.
        row->addStretch();
        layout_->addLayout(row);
    }
    void addWidget(QWidget* widget) { layout_->addWidget(widget); }

private:
    QVBoxLayout* layout_;
};

// Returns a mark without a parent; adding it to a board hands over ownership. The side is cut to
// whole units, and a caller may still set another size afterwards.
QWidget* markWidget(double side, double flap, bool glow, double weight) {
    auto* mark = new OrvaneMark;
    mark->setFixedSize(static_cast<int>(side), static_cast<int>(side));
    mark->setFlap(flap);
    mark->setGlow(glow);
    mark->setWeight(weight);
    return mark;
}

// Stretches its image over a fixed widget size, whatever the image's own pixel count. A 36-pixel
// image shown at 18 × 18, for example, keeps its full detail in a picture saved at ratio 2.
class ImageView : public QWidget {
public:
    ImageView(QImage image, QSize size)
        : image_(std::move(image)) {
        setFixedSize(size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(rect()), image_);
    }

private:
    QImage image_;
};

void brandMarks() {
    Board board(QStringLiteral("Brand mark"), Appearance::dark);
    board.addRow({{QStringLiteral("flap 0.5"), markWidget(128, 0.5, false, 1)},
                  {QStringLiteral("glow"), markWidget(128, 0.5, true, 1)},
                  {QStringLiteral("flap 0"), markWidget(128, 0, true, 1)},
                  {QStringLiteral("flap 1"), markWidget(128, 1, true, 1)},
                  {QStringLiteral("weight 2"), markWidget(128, 0.5, false, 2)}});
    // The side of 0 is a placeholder, replaced on the next line because markWidget can only make
    // squares. The 120 × 60 view is the caption's 40 × 20 three times over.
    auto* wide = markWidget(0, 0.5, true, 1);
    wide->setFixedSize(120, 60);
    board.addRow({{QStringLiteral("40 × 20 view: square at the top left (×3)"), wide},
                  {QStringLiteral("22 pt"), markWidget(22, 0.5, true, 1)},
                  {QStringLiteral("64 pt"), markWidget(64, 0.55, false, 1.2)}});
    std::vector<std::pair<QString, QWidget*>> tray;
    const QIcon icon = OrvaneMark::trayIcon(QColor(0xE6, 0xED, 0xEF));
    // The icon is asked for every size separately, so the sheet shows what it supplies at that
    // size rather than one image scaled. The board is saved at ratio 2, so the 16-unit view covers
    // 32 pixels of the file.
    for (const int pixels : {16, 20, 22, 24, 32, 48, 64}) {
        tray.emplace_back(
            QStringLiteral("%1 px").arg(pixels),
            new ImageView(icon.pixmap(pixels, pixels).toImage(), QSize(pixels, pixels)));
    }
    QImage own = OrvaneMark::menuBarTemplateImage(OrvaneMark::menuBarSide);
    tray.emplace_back(QStringLiteral("template 18 pt @2"), new ImageView(own, QSize(18, 18)));
    board.addRow(tray);
    save(board, QStringLiteral("brand-mark"));

    // A board takes its appearance in the constructor, so the light variant needs a board of its
    // own.
    Board light(QStringLiteral("Brand mark, light appearance"), Appearance::light);
    light.addRow({{QStringLiteral("flap 0.5"), markWidget(96, 0.5, false, 1)},
                  {QStringLiteral("glow"), markWidget(96, 0.5, true, 1)}});
    // The tray icon takes its tint as an argument and does not follow the board, so a dark one is
    // passed here to stand out on the light background.
    const QIcon dark = OrvaneMark::trayIcon(QColor(0x0E, 0x14, 0x16));
    light.addRow({{QStringLiteral("tray 22 px, dark tint"),
                   new ImageView(dark.pixmap(22, 22).toImage(), QSize(22, 22))},
                  {QStringLiteral("tray 48 px"),
                   new ImageView(dark.pixmap(48, 48).toImage(), QSize(48, 48))}});
    save(light, QStringLiteral("brand-mark-light"));
}

void backgrounds() {
    for (const auto appearance : {Appearance::dark, Appearance::light}) {
        AuroraBackground background;
        setAppearance(&background, appearance);
        background.resize(800, 520);
        // At ratio 1.0 one widget unit is one pixel in the file, in keeping with the sizes in the
        // file names. The default ratio would double both sides.
        save(background,
             appearance == Appearance::dark ? QStringLiteral("aurora-dark-800x520")
                                            : QStringLiteral("aurora-light-800x520"),
             1.0);
    }
    AuroraBackground popover;
    setAppearance(&popover, Appearance::dark);
    popover.resize(320, 480);
    save(popover, QStringLiteral("aurora-dark-320x480"), 1.0);
}

// The labels are created without a parent because the layout already belongs to the content
// widget, which adopts what is added to it.
QWidget* panelWith(const QString& text) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->addWidget(
        new TokenLabel(text, BrandPalette::textPrimary, BrandPalette::labelFont.font()));
    layout->addWidget(new TokenLabel(QStringLiteral("Caption text on the panel"),
                                     BrandPalette::textSecondary,
                                     BrandPalette::captionFont.font()));
    return new GlassPanel(content);
}

void panelsAndButtons() {
    // The whole set is built anew in each pass: the board owns its items and destroys them when
    // the pass ends.
    for (const auto appearance : {Appearance::dark, Appearance::light}) {
        const bool dark = appearance == Appearance::dark;
        Board board(dark ? QStringLiteral("Panels, buttons and chips")
                         : QStringLiteral("Panels, buttons and chips (light)"),
                    appearance);
        board.addRow({{QStringLiteral("GlassPanel"), panelWith(QStringLiteral("Glass panel"))},
                      {QStringLiteral("GlassPanel, wide"),
                       panelWith(QStringLiteral("A wider panel with a longer line of text"))}});

        auto* normal = new GlassButton(QStringLiteral("Check now"), BrandPalette::textPrimary);
        auto* pressed = new GlassButton(QStringLiteral("Check now"), BrandPalette::textPrimary);
        // Holds the pressed look without a mouse event, so it is still there when the board is
        // rendered later.
        pressed->setDown(true);
        auto* disabled = new GlassButton(QStringLiteral("Check now"), BrandPalette::textPrimary);
        disabled->setEnabled(false);
        auto* symbol = new GlassButton(QStringLiteral("Set up a tablet…"), BrandPalette::accent);
        symbol->setSymbol("plus");
        // The wording depends on the platform. A string view need not end in a null character, so
        // its pointer and length are handed to Qt together below.
        const std::string_view grant =
            platform::platformText(platform::PlatformText::openScreenCaptureSettings);
        auto* warning =
            new GlassButton(QString::fromUtf8(grant.data(), static_cast<qsizetype>(grant.size())),
                            BrandPalette::warning);
        board.addRow({{QStringLiteral("GlassButton"), normal},
                      {QStringLiteral("pressed 0.7"), pressed},
                      {QStringLiteral("disabled 0.4"), disabled},
                      {QStringLiteral("accent + symbol"), symbol},
                      {QStringLiteral("warning"), warning}});

        auto* filled = new HeroPillButton(QStringLiteral("Start"), true);
        filled->setSymbol("power");
        auto* filledDisabled = new HeroPillButton(QStringLiteral("Start"), true);
        filledDisabled->setSymbol("power");
        filledDisabled->setEnabled(false);
        auto* outlined = new HeroPillButton(QStringLiteral("Stop"), false);
        outlined->setSymbol("power");
        auto* outlinedPressed = new HeroPillButton(QStringLiteral("Retry"), false);
        outlinedPressed->setDown(true);
        board.addRow({{QStringLiteral("HeroPill filled, glow"), filled},
                      {QStringLiteral("filled, disabled"), filledDisabled}});
        board.addRow({{QStringLiteral("outlined"), outlined},
                      {QStringLiteral("outlined, pressed 0.85"), outlinedPressed}});

        board.addRow(
            {{QStringLiteral("InfoChip"),
              new InfoChip(QStringLiteral("USB"), "cable.connector", false)},
             {QStringLiteral("Wi-Fi"), new InfoChip(QStringLiteral("Wi-Fi"), "wifi", false)},
             {QStringLiteral("prominent"), new InfoChip(QStringLiteral("Live"), "", true)},
             {QStringLiteral("no symbol"), new InfoChip(QStringLiteral("60 fps"), "", false)},
             {QStringLiteral("prominent + symbol"),
              new InfoChip(QStringLiteral("Extended display"), "display", true)}});
        save(board, dark ? QStringLiteral("panels-buttons-chips")
                         : QStringLiteral("panels-buttons-chips-light"));
    }
}

PopoverRowButton* row(const QString& title, const char* symbol, const QString& shortcut) {
    auto* button = new PopoverRowButton;
    button->setFixedWidth(296);
    auto* icon = new QLabel;
    // The symbol becomes a finished bitmap here and cannot follow an appearance set later, so its
    // colour is resolved for dark at once. The row therefore belongs on a dark board, such as the
    // one popoverRows uses.
    icon->setPixmap(QPixmap::fromImage(
        platform::symbolImage(symbol, 16, BrandPalette::accent.resolve(Appearance::dark), 2.0)));
    icon->setFixedWidth(18);
    button->contentLayout()->addWidget(icon);
    button->contentLayout()->addWidget(
        new TokenLabel(title, BrandPalette::textPrimary, BrandPalette::labelFont.font()));
    // Spare width from the fixed row size collects here, which keeps the title beside the icon and
    // sends a shortcut, if there is one, to the far end.
    button->contentLayout()->addStretch();
    if (!shortcut.isEmpty()) {
        button->contentLayout()->addWidget(new TokenLabel(shortcut, BrandPalette::textSecondary,
                                                          BrandPalette::captionFont.font()));
    }
    return button;
}

void popoverRows() {
    Board board(QStringLiteral("Popover rows"), Appearance::dark);
    auto* plain = row(QStringLiteral("Open Orvane…"), "macwindow", QStringLiteral("Ctrl+O"));
    auto* hovered = row(QStringLiteral("Display Settings…"), "display", QString());
    auto* pressed = row(QStringLiteral("Quit Orvane"), "xmark.circle", QStringLiteral("Ctrl+Q"));
    pressed->setDown(true);
    board.addRow({{QStringLiteral("rest"), plain}});
    board.addRow({{QStringLiteral("hover 0.12"), hovered}});
    board.addRow({{QStringLiteral("pressed 0.22"), pressed}});
    // Laid out and shown ahead of save, so that the row is visible and has its geometry when the
    // hover event reaches it. The later save shows the same board again and then hides it.
    board.adjustSize();
    board.show();
    // No real pointer is over the row, so the hover look is started by an enter event sent
    // straight to the widget.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(hovered, &enter);
    // Lets a change started by the enter event play out for a quarter of a second; rendering at
    // once could catch it at its beginning.
    wait(250);
    save(board, QStringLiteral("popover-rows"));
}

void hostControls() {
    testsupport::HostStateRig rig;
    Board board(QStringLiteral("Host controls"), Appearance::dark);
    const QFont font = BrandPalette::labelFont.font();
    // The labels take a function rather than a fixed text. Both values are captured by copy, so
    // the returned function stays valid after this call has ended.
    auto word = [](HostServingState serving, HostStatusSummary summary) {
        return [serving, summary] { return hostStatusWord(serving, summary); };
    };
    using S = HostServingState;
    // Listening and streaming share one serving state and differ in the summary alone. In the same
    // way, error differs from idle only through its summary.
    board.addRow(
        {{QStringLiteral("idle"),
          new HostStatusLabel(word(S::idle, {HostStatusSummary::Idle{}}), font)},
         {QStringLiteral("listening"),
          new HostStatusLabel(word(S::streaming, {HostStatusSummary::Listening{}}), font)},
         {QStringLiteral("streaming"),
          new HostStatusLabel(word(S::streaming, {HostStatusSummary::Streaming{"Tab S9"}}), font)},
         {QStringLiteral("error"),
          new HostStatusLabel(word(S::idle, {HostStatusSummary::Error{}}), font)}});
    // The first three hold the summary at idle and vary the serving state instead. The last label
    // reads the rig's model rather than a function with fixed values.
    board.addRow({{QStringLiteral("paused"),
                   new HostStatusLabel(word(S::pausedAsleep, {HostStatusSummary::Idle{}}), font)},
                  {QStringLiteral("recovering"),
                   new HostStatusLabel(word(S::recovering, {HostStatusSummary::Idle{}}), font)},
                  {QStringLiteral("failed"),
                   new HostStatusLabel(word(S::failed, {HostStatusSummary::Idle{}}), font)},
                  {QStringLiteral("title font, from the model"),
                   new HostStatusLabel(rig.model, BrandPalette::titleFont.font())}});

    // Nothing is drawn until the save at the end, so each error case needs a rig of its own; a
    // shared one could not hold several states until then.
    testsupport::HostStateRig withError;
    withError.failStart("The virtual display could not be created.");
    auto* message = new HostErrorSlot(withError.model);
    message->setFixedWidth(300);
    testsupport::HostStateRig hung;
    hung.hangEncoders();
    auto* restart = new HostErrorSlot(hung.model);
    restart->setFixedWidth(300);
    testsupport::HostStateRig german;
    // The German language is set up before the failure is raised and the slot is built. The
    // environment variable covers just those steps, so that widgets built later on this board do
    // not pick it up.
    german.language = "de-CH";
    ::setenv("LANGUAGE", "de_CH", 1);
    german.hangEncoders();
    auto* restartGerman = new HostErrorSlot(german.model);
    restartGerman->setFixedWidth(300);
    ::unsetenv("LANGUAGE");
    // No failure was raised on this rig, which makes it the empty case.
    auto* empty = new HostErrorSlot(rig.model);
    board.addRow({{QStringLiteral("error slot: message"), message},
                  {QStringLiteral("message + restart"), restart}});
    board.addRow({{QStringLiteral("de-CH"), restartGerman},
                  {QStringLiteral("nothing (takes no space)"), empty}});

    testsupport::HostStateRig missing;
    // The fields are set first and refresh is called last, before permissionWarnings reads the
    // model. Keep that order when adding a condition.
    missing.screenRecordingGranted = false;
    missing.accessibilityGranted = false;
    missing.host.state = S::streaming;
    missing.refresh();
    platform::RecordingApplicationShell shell;
    auto* warnings = new QWidget;
    auto* list = new QVBoxLayout(warnings);
    list->setContentsMargins(0, 0, 0, 0);
    // The list follows whatever permissionWarnings returns, so a further warning appears here
    // without a change to this code.
    for (const auto& warning : permissionWarnings(*missing.model, shell)) {
        auto* line = new QHBoxLayout;
        auto* icon = new QLabel;
        icon->setPixmap(QPixmap::fromImage(
            platform::symbolImage("exclamationmark.triangle.fill", 16,
                                  BrandPalette::warning.resolve(Appearance::dark), 2.0)));
        // Keeps the icon beside the first line of the message when the text wraps onto several.
        line->addWidget(icon, 0, Qt::AlignTop);
        auto* text = new QVBoxLayout;
        auto* label = new TokenLabel(QString::fromStdString(warning.message),
                                     BrandPalette::textPrimary, BrandPalette::captionFont.font());
        label->setWordWrap(true);
        // Wrapped text needs a known width before its height can be worked out; at 280 units the
        // number of lines follows from the message.
        label->setFixedWidth(280);
        text->addWidget(label);
        // Left alignment keeps the button at its own width instead of stretching it across the
        // 280-unit text column.
        text->addWidget(
            new GlassButton(QString::fromStdString(warning.actionTitle), BrandPalette::warning), 0,
            Qt::AlignLeft);
        line->addLayout(text);
        list->addLayout(line);
    }
    board.addRow({{QStringLiteral("permission warnings (both missing, streaming)"), warnings}});
    save(board, QStringLiteral("host-controls"));
}

void qrCodes() {
    for (const auto appearance : {Appearance::dark, Appearance::light}) {
        const bool dark = appearance == Appearance::dark;
        Board board(dark ? QStringLiteral("QR code of the store link")
                         : QStringLiteral("QR code under a light appearance (stays dark)"),
                    appearance);
        board.addRow({{QStringLiteral("side 64"), new QRCodeView(64)},
                      {QStringLiteral("side 104"), new QRCodeView(104)},
                      {QStringLiteral("side 150"), new QRCodeView(150)}});
        save(board, dark ? QStringLiteral("qr-code") : QStringLiteral("qr-code-light"));
    }
    // The code's bitmap is also saved directly, at its own pixel size and without the ratio that
    // save applies. The block is skipped when there is no image.
    if (const auto& code = QRCodeView::image()) {
        code->save(outputFolder + QStringLiteral("/qr-code-bitmap.png"));
        std::printf("%s\n", qPrintable(outputFolder + QStringLiteral("/qr-code-bitmap.png")));
        ++written;
    }
}

// Lays the symbols out in four columns, each drawn large and small above its name. The constructor
// and paintEvent both use the 190 × 56 cell and the margin of 10, so a change to one must be made
// in the other.
class SymbolSheet : public QWidget {
public:
    explicit SymbolSheet(Appearance appearance)
        : appearance_(appearance) {
        setAppearance(this, appearance);
        // Rounds up so that a part-filled last row still gets its space: 8 names give 2 rows and 9
        // names give (9 + 3) / 4 = 3, for a height of 3 × 56 + 20 = 188.
        const int rows = (static_cast<int>(platform::symbolNames().size()) + 3) / 4;
        setFixedSize(4 * 190 + 20, rows * 56 + 20);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), BrandPalette::background.resolve(appearance_));
        painter.setFont(BrandPalette::captionFont.font());
        const auto names = platform::symbolNames();
        for (int i = 0; i < names.size(); ++i) {
            // Cells fill from left to right, then downwards. Index 5 is column 1 of row 1, so its
            // origin is (200, 66).
            const QPointF origin(10 + (i % 4) * 190, 10 + (i / 4) * 56);
            platform::drawSymbol(painter, names[i].toStdString(), QRectF(origin, QSizeF(28, 28)),
                                 BrandPalette::accent.resolve(appearance_));
            // The offset of 6 centres the 16-unit symbol on the 28-unit one, since (28 − 16) / 2 =
            // 6. Starting at 36 leaves a gap of 8 between them.
            platform::drawSymbol(painter, names[i].toStdString(),
                                 QRectF(origin + QPointF(36, 6), QSizeF(16, 16)),
                                 BrandPalette::textPrimary.resolve(appearance_));
            painter.setPen(BrandPalette::textSecondary.resolve(appearance_));
            // The name starts 4 units under the large symbol and ends at 50, inside the 56-unit
            // cell. Its width of 186 stops short of the next column.
            painter.drawText(QRectF(origin + QPointF(0, 32), QSizeF(186, 18)),
                             Qt::AlignLeft | Qt::AlignVCenter, names[i]);
        }
    }

private:
    // Needed at paint time, because the colour tokens are resolved by hand there and a token has
    // one colour for each appearance.
    Appearance appearance_;
};

void symbols() {
    SymbolSheet dark(Appearance::dark);
    save(dark, QStringLiteral("symbols"));
    SymbolSheet light(Appearance::light);
    save(light, QStringLiteral("symbols-light"));
}

// Puts the dark and light values of the palette side by side. Both are resolved explicitly in one
// paint pass, so the widget needs no appearance of its own.
class Swatches : public QWidget {
public:
    // The 11 is the number of tokens listed in paintEvent, giving a height of 380. A twelfth would
    // be painted from 366 to 390 and run past the lower edge, so raise this number along with the
    // list.
    Swatches() { setFixedSize(2 * 330 + 30, 11 * 30 + 50); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0x80, 0x80, 0x80));
        painter.setFont(BrandPalette::captionFont.font());
        const std::vector<std::pair<const char*, ColorToken>> tokens = {
            {"accent", BrandPalette::accent},
            {"onAccent", BrandPalette::onAccent},
            {"background", BrandPalette::background},
            {"surface", BrandPalette::surface},
            {"textPrimary", BrandPalette::textPrimary},
            {"textSecondary", BrandPalette::textSecondary},
            {"border", BrandPalette::border},
            {"danger", BrandPalette::danger},
            {"warning", BrandPalette::warning},
            {"secondaryAccent", BrandPalette::secondaryAccent},
            {"glow", BrandPalette::glow},
        };
        int column = 0;
        for (const auto appearance : {Appearance::dark, Appearance::light}) {
            // The columns start at 10 and 350.
            const double x = 10 + column * 340;
            painter.setPen(Qt::black);
            painter.drawText(QPointF(x, 24), column == 0 ? "dark" : "light");
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                const QRectF swatch(x, 36 + i * 30, 60, 24);
                const QColor colour = tokens[i].second.resolve(appearance);
                painter.fillRect(swatch, colour);
                // The text begins 10 units right of the swatch, with its baseline 17 below the
                // swatch's top. QColor::name() leaves alpha out, so a translucent token shows a
                // plain #RRGGBB value beside a colour blended with the grey.
                painter.drawText(
                    QPointF(x + 70, 36 + i * 30 + 17),
                    QStringLiteral("%1 %2").arg(QLatin1String(tokens[i].first), colour.name()));
            }
            ++column;
        }
    }
};

void palette() {
    Swatches swatches;
    save(swatches, QStringLiteral("palette"));
}

} // namespace
} // namespace orvane

namespace orvane {

// The tray's popover in each of its state rows.
void popoverStates() {
    // One picture: the name becomes part of the file name, and the other fields decide how the rig
    // and the device list are set up.
    struct State {
        const char* name;
        bool screenRecording;
        HostServingState serving;
        bool encoder;
        bool paired;
        std::optional<std::string> error;
    };
    // The rows depart from idle-paired in a single field, apart from listening, which changes both
    // the serving state and the encoder. A new row is easiest to judge when it keeps to that
    // pattern.
    const State states[] = {
        {"needs-permission", false, HostServingState::idle, false, true, std::nullopt},
        {"idle-first-tablet", true, HostServingState::idle, false, false, std::nullopt},
        {"idle-paired", true, HostServingState::idle, false, true, std::nullopt},
        {"listening", true, HostServingState::streaming, true, true, std::nullopt},
        {"paused", true, HostServingState::pausedAsleep, false, true, std::nullopt},
        {"recovering", true, HostServingState::recovering, false, true, std::nullopt},
        {"recovery-failed", true, HostServingState::failed, false, true, std::nullopt},
        {"error", true, HostServingState::idle, false, true,
         std::string("Couldn’t create the virtual display")},
    };
    for (const State& state : states) {
        // A fresh rig for each state, so that an error or a refused permission does not carry over
        // into the next picture.
        testsupport::HostStateRig rig;
        rig.screenRecordingGranted = state.screenRecording;
        // The failure is raised before the serving state and encoder are assigned, so the table's
        // values win over anything failStart leaves in those fields. The refresh comes after them
        // all.
        if (state.error) {
            rig.failStart(*state.error);
        }
        rig.host.state = state.serving;
        rig.host.encoder = state.encoder;
        rig.refresh();
        // The objects handed to the popover are declared before it and so are destroyed after it.
        // Keep that order, as the popover may hold on to them while it lives.
        platform::RecordingApplicationShell shell;
        OpenAppWindows openWindows(shell);
        MainWindowPresenter presenter(openWindows, shell, rig.runtime);
        std::vector<TrustedDevice> devices;
        // An unpaired state leaves the device list empty, which is all that separates
        // idle-first-tablet from idle-paired.
        if (state.paired) {
            devices.push_back(TrustedDevice{"tab", "Studio Tab", referenceDate(100), std::nullopt});
        }
        const TrustedDeviceStore store(devices);
        MenuBarContent popover(rig.model, presenter, store, DisplaySettingsEntry{}, shell);
        save(popover, QStringLiteral("popover-") + QString::fromUtf8(state.name));
    }
}

// MainWindowShots.cpp
int renderMainWindow(const QString& folder);
// DisplaySettingsShots.cpp
int renderDisplaySettings(const QString& folder);
} // namespace orvane

int main(int argc, char** argv) {
    // Comes first because Qt needs an application object before a widget can be created.
    QApplication& app = orvane::testsupport::widgetApplication();
    (void)app;
    // The first argument names the folder. The fallback lies beside the executable, and finding
    // that directory needs the application object from above.
    orvane::outputFolder =
        argc > 1 ? QString::fromLocal8Bit(argv[1])
                 : QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    // Also creates missing parent folders and accepts one that already exists. Saving an image
    // does not create folders, so this has to precede the first picture.
    QDir().mkpath(orvane::outputFolder);
    orvane::brandMarks();
    orvane::backgrounds();
    orvane::panelsAndButtons();
    orvane::popoverRows();
    orvane::popoverStates();
    orvane::hostControls();
    orvane::qrCodes();
    orvane::symbols();
    orvane::palette();
    // The counter has internal linkage and cannot be reached from other source files, so these two
    // return their counts to be added here.
    orvane::written += orvane::renderMainWindow(orvane::outputFolder);
    orvane::written += orvane::renderDisplaySettings(orvane::outputFolder);
    std::printf("%d pictures in %s\n", orvane::written, qPrintable(orvane::outputFolder));
    // One counted picture is enough for status 0; renderToFile names single failed writes on
    // stderr.
    return orvane::written > 0 ? 0 : 1;
}
