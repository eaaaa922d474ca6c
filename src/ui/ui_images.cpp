#include "ui/ui_images.h"

#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>

namespace pellix {

namespace {

QFont BoldPixelFont(int pixels) {
    QFont f(QStringLiteral("Sans Serif"));
    f.setPixelSize(pixels);
    f.setBold(true);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// The register, drawn on a 32 x 32 grid scaled to the pixmap.
void DrawRegister(QPainter& p, int index) {
    // Receipt coming out of the top.
    p.setPen(QPen(QColor(90, 90, 90), 1));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(7.5, 2.5, 11, 10));
    p.setPen(QPen(QColor(150, 150, 150), 1));
    p.drawLine(QPointF(9.5, 5.5), QPointF(16.5, 5.5));
    p.drawLine(QPointF(9.5, 8.0), QPointF(14.5, 8.0));

    // Body.
    QLinearGradient body(0, 10, 0, 30);
    body.setColorAt(0, QColor(104, 116, 130));
    body.setColorAt(1, QColor(50, 58, 68));
    p.setPen(QPen(QColor(30, 34, 40), 1.2));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(2.5, 11.5, 27, 18), 2.5, 2.5);

    // Display.
    p.setPen(QPen(QColor(20, 30, 30), 1));
    p.setBrush(QColor(170, 226, 200));
    p.drawRect(QRectF(5.5, 14.5, 15, 5));

    // Keys.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(225, 228, 232));
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 4; ++col)
            p.drawRect(QRectF(5.5 + col * 4, 21.5 + row * 3.5, 2.6, 2.2));

    // Lamp.
    const QColor lamp = index == TrayIconRunning    ? QColor(0, 190, 40)
                        : index == TrayIconLineDown ? QColor(255, 150, 0)
                                                    : QColor(230, 20, 20);
    QRadialGradient glow(QPointF(22.5, 5.5), 7);
    glow.setColorAt(0, lamp.lighter(170));
    glow.setColorAt(0.45, lamp);
    glow.setColorAt(1, lamp.darker(150));
    p.setPen(QPen(Qt::white, 1.4));
    p.setBrush(glow);
    p.drawEllipse(QPointF(24, 7.5), 6.5, 6.5);
    if (index == TrayIconLineDown) {
        // An exclamation mark in the lamp.
        p.setPen(QPen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(24, 4), QPointF(24, 8.5));
        p.drawPoint(QPointF(24, 11.2));
    }
}

using TCellPainter = void (*)(QPainter&);

void DrawKey(QPainter& p) {
    const QColor gold(214, 168, 0), edge(110, 80, 0);
    p.setPen(QPen(edge, 1));
    p.setBrush(gold);
    QPainterPath key;
    key.addEllipse(QPointF(4.5, 8), 3.6, 3.6);
    key.addRect(QRectF(7.5, 6.9, 8, 2.4));
    key.addRect(QRectF(11.5, 9, 1.8, 2.6));
    key.addRect(QRectF(14, 9, 1.6, 2.0));
    key.setFillRule(Qt::WindingFill);
    p.drawPath(key.simplified());
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(3.8, 8), 1.2, 1.2);
}

void DrawDocument(QPainter& p) {
    QPolygonF page;
    page << QPointF(2.5, 0.5) << QPointF(10.5, 0.5) << QPointF(13.5, 3.5) << QPointF(13.5, 15.5) << QPointF(2.5, 15.5);
    p.setPen(QPen(QColor(80, 80, 80), 1));
    p.setBrush(Qt::white);
    p.drawPolygon(page);
    p.drawLine(QPointF(10.5, 0.5), QPointF(10.5, 3.5));
    p.drawLine(QPointF(10.5, 3.5), QPointF(13.5, 3.5));
    p.setPen(QColor(0, 60, 170));
    p.setFont(BoldPixelFont(10));
    p.drawText(QRectF(2, 3, 12, 12), Qt::AlignCenter, QStringLiteral("#"));
}

void DrawSerialPlug(QPainter& p) {
    QPolygonF shell;
    shell << QPointF(0.5, 4.5) << QPointF(15.5, 4.5) << QPointF(13.5, 11.5) << QPointF(2.5, 11.5);
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(QColor(120, 130, 140));
    p.drawPolygon(shell);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(250, 220, 90));
    for (int i = 0; i < 5; ++i)
        p.drawEllipse(QPointF(3.5 + i * 2.25, 6.9), 0.9, 0.9);
    for (int i = 0; i < 4; ++i)
        p.drawEllipse(QPointF(4.6 + i * 2.25, 9.3), 0.9, 0.9);
    p.setPen(QPen(QColor(40, 40, 40), 1.5));
    p.drawLine(QPointF(8, 11.5), QPointF(8, 15.5));
}

void DrawCodeTable(QPainter& p) {
    p.setPen(QPen(QColor(20, 60, 130), 1));
    p.setBrush(QColor(60, 120, 210));
    p.drawRoundedRect(QRectF(0.5, 1.5, 15, 13), 2, 2);
    p.setPen(Qt::white);
    p.setFont(BoldPixelFont(10));
    p.drawText(QRectF(0, 1, 16, 14), Qt::AlignCenter, QStringLiteral("Aa"));
}

void DrawMonitor(QPainter& p) {
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(QColor(70, 70, 80));
    p.drawRect(QRectF(0.5, 1.5, 15, 10));
    p.setBrush(QColor(225, 240, 255));
    p.drawRect(QRectF(2.5, 3.5, 11, 6));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 150, 40));
    p.drawRect(QRectF(4, 7, 2, 2));
    p.drawRect(QRectF(7, 5.5, 2, 3.5));
    p.drawRect(QRectF(10, 4.5, 2, 4.5));
    p.setBrush(QColor(70, 70, 80));
    p.drawRect(QRectF(6.5, 11.5, 3, 2.5));
    p.drawRect(QRectF(3.5, 14, 9, 1.5));
}

void DrawHelp(QPainter& p) {
    QRadialGradient g(QPointF(6, 5), 9);
    g.setColorAt(0, QColor(110, 170, 255));
    g.setColorAt(1, QColor(20, 80, 190));
    p.setPen(QPen(QColor(10, 50, 130), 1));
    p.setBrush(g);
    p.drawEllipse(QPointF(8, 8), 7.2, 7.2);
    p.setPen(Qt::white);
    p.setFont(BoldPixelFont(12));
    p.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, QStringLiteral("?"));
}

void DrawStart(QPainter& p) {
    QPolygonF tri;
    tri << QPointF(3.5, 1.5) << QPointF(14.5, 8) << QPointF(3.5, 14.5);
    QLinearGradient g(0, 0, 0, 16);
    g.setColorAt(0, QColor(90, 220, 90));
    g.setColorAt(1, QColor(0, 130, 20));
    p.setPen(QPen(QColor(0, 90, 10), 1));
    p.setBrush(g);
    p.drawPolygon(tri);
}

void DrawStop(QPainter& p) {
    QLinearGradient g(0, 0, 0, 16);
    g.setColorAt(0, QColor(255, 110, 100));
    g.setColorAt(1, QColor(190, 0, 0));
    p.setPen(QPen(QColor(120, 0, 0), 1));
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2.5, 2.5, 11, 11), 1.5, 1.5);
}

void DrawExit(QPainter& p) {
    p.setPen(QPen(QColor(80, 50, 20), 1));
    p.setBrush(QColor(160, 105, 50));
    p.drawRect(QRectF(1.5, 0.5, 8, 15));
    p.setBrush(QColor(240, 210, 80));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(7.5, 8.5), 0.9, 0.9);
    QPolygonF arrow;
    arrow << QPointF(7.5, 6.8) << QPointF(11.5, 6.8) << QPointF(11.5, 4.5) << QPointF(15.5, 8) << QPointF(11.5, 11.5)
          << QPointF(11.5, 9.2) << QPointF(7.5, 9.2);
    p.setPen(QPen(QColor(130, 0, 0), 1));
    p.setBrush(QColor(220, 30, 30));
    p.drawPolygon(arrow);
}

void DrawInfo(QPainter& p) {
    p.setPen(QPen(QColor(0, 90, 90), 1));
    p.setBrush(QColor(0, 150, 150));
    p.drawEllipse(QPointF(8, 8), 7.2, 7.2);
    p.setPen(Qt::white);
    p.setFont(BoldPixelFont(11));
    p.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, QStringLiteral("i"));
}

// Cell i shows the image of the menu item with tag i + 1; the last cell is a
// spare.
const TCellPainter CellPainters[PopupImageCount] = {DrawKey,  DrawDocument, DrawSerialPlug, DrawCodeTable, DrawMonitor,
                                                    DrawHelp, DrawStart,    DrawStop,       DrawExit,      DrawInfo};

QImage MakeStrip() {
    QImage strip(PopupImageSize * PopupImageCount, PopupImageSize, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    for (int i = 0; i < PopupImageCount; ++i) {
        p.save();
        p.setClipRect(i * PopupImageSize, 0, PopupImageSize, PopupImageSize);
        p.translate(i * PopupImageSize, 0);
        CellPainters[i](p);
        p.restore();
    }
    return strip;
}

} // namespace

QPixmap TrayIconPixmap(int index, int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 32.0, size / 32.0);
    DrawRegister(p, index);
    return pm;
}

QIcon TrayIconImage(int index) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(TrayIconPixmap(index, size));
    return icon;
}

QPixmap PopupImg() {
    // Kept as an image: a pixmap must not outlive the application object.
    static const QImage strip = MakeStrip();
    return QPixmap::fromImage(strip);
}

QPixmap PopupImage(int cell) {
    if (cell < 0 || cell >= PopupImageCount)
        return {};
    return PopupImg().copy(cell * PopupImageSize, 0, PopupImageSize, PopupImageSize);
}

} // namespace pellix
