/*
 * Paints a horizontal gradient bar for hue or chroma, chosen by kind. The setters store a value,
 * emit changed and request a repaint where the picture depends on it; paint then fetches the stops
 * and draws the fill, a light edge and a dark line near the bottom.
 */
#include "app/ui_kit/hct_track.h"

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "app/ui_kit/color/picker_layout.h"

namespace tarvolen::ui_kit {
namespace {

template <std::size_t N>
QVariantList toList(const std::array<color::Argb, N>& stops) {
  QVariantList out;
  out.reserve(int(N));
  for (color::Argb a : stops) out.append(QColor::fromRgba(a));
  return out;
}

}  // namespace

HctTrack::HctTrack(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void HctTrack::setKind(const QString& k) {
  if (k == kind_) return;
  kind_ = k;
  emit changed();
  update();
}

void HctTrack::setHue(double h) {
  if (h == hue_) return;
  hue_ = h;
  emit changed();
  // The hue stops do not depend on hue_, so only the chroma track needs a repaint.
  if (kind_ == QLatin1String("chroma")) update();
}

void HctTrack::setTrackHeight(double h) {
  if (h == trackHeight_) return;
  // Zero or a negative height falls back to 24.
  trackHeight_ = h > 0 ? h : 24;
  emit changed();
  update();
}

QVariantList HctTrack::stops() const {
  return kind_ == QLatin1String("chroma") ? toList(color::chromaTrackStops(hue_)) : toList(color::hueTrackStops());
}

void HctTrack::paint(QPainter* painter) {
  // Centred vertically: an item 40 high with a track of 24 starts it at y = 8.
  const QRectF track(0, (height() - trackHeight_) / 2, width(), trackHeight_);
  const QVariantList colours = stops();
  QLinearGradient gradient(track.topLeft(), track.topRight());
  gradient.setSpread(QGradient::PadSpread);
  // Dividing by size - 1 spreads the stops from 0 to 1, five of them landing at 0, 0.25, 0.5, 0.75
  // and 1; it needs at least two.
  for (int i = 0; i < colours.size(); ++i) gradient.setColorAt(double(i) / (colours.size() - 1), colours[i].value<QColor>());
  painter->setRenderHint(QPainter::Antialiasing);
  QPainterPath bar;
  bar.addRoundedRect(track, 12, 12);
  painter->fillPath(bar, gradient);
  painter->setBrush(Qt::NoBrush);
  painter->setPen(QPen(QColor(255, 255, 255, qRound(255 * 0.35)), 1));
  // The inset keeps the stroke inside the filled bar.
  painter->drawRoundedRect(track.adjusted(1, 1, -1, -1), 12, 12);
  painter->setPen(QPen(QColor(0, 0, 0, qRound(255 * 0.12)), 1));
  painter->drawLine(QPointF(track.left() + 12, track.bottom() - 2), QPointF(track.right() - 12, track.bottom() - 2));
}

}  // namespace tarvolen::ui_kit
