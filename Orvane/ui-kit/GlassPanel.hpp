#pragma once

#include <QWidget>

class QVBoxLayout;

namespace orvane {

// The translucent card that groups content: a rounded rectangle (radius 12) of the surface
// colour at 0.85 with a 1-point border inside it. It takes the size of its content and adds no
// padding: callers pad the content.
class GlassPanel : public QWidget {
public:
    explicit GlassPanel(QWidget* content = nullptr, QWidget* parent = nullptr);

    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

    static constexpr double cornerRadius = 12;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
};

} // namespace orvane
