/*
 * Holds the logic behind the text, key/value and palette dialogs and the colour picker. Text
 * setters cap their input and emit textChanged, on which bound views read the error texts again;
 * those run the validator afresh on each read and stay empty until a flag allows them to show.
 * Submitting validates once more and emits popRequested only when that passes. The picker keeps
 * its own hue, chroma and tone and writes the solved colour into a ColorValue, the type whose argb
 * the palette dialog returns.
 */
#include "app/ui_kit/dialog_states.h"

#include <algorithm>
#include <cmath>

#include "app/ui_kit/color/hct.h"
#include "app/ui_kit/color/picker_layout.h"
#include "app/ui_kit/messages_singleton.h"

namespace tarvolen::ui_kit {

TextValidator validatorFromJs(const QJSValue& fn) {
  if (!fn.isCallable()) return {};
  return [fn](const QString& text) -> std::optional<QString> {
    QJSValue f = fn;
    const QJSValue r = f.call({QJSValue(text)});
    // An exception thrown by the function comes back as an error value and counts as a pass, like
    // null, undefined and false. Other results are turned into text, and an empty one passes too.
    if (r.isError() || r.isNull() || r.isUndefined() || (r.isBool() && !r.toBool())) return std::nullopt;
    const QString message = r.toString();
    if (message.isEmpty()) return std::nullopt;
    return message;
  };
}

QString Field::toString() const {
  return QStringLiteral("Field(label: %1, value: %2, validator: %3)")
      .arg(label, value, validator ? QStringLiteral("function") : QStringLiteral("null"));
}

QString capText(const QString& text, int n) {
  if (n < 0) return text;
  qsizetype i = 0;
  int count = 0;
  while (i < text.size() && count < n) {
    // A surrogate pair takes two UTF-16 units but counts once: with n = 2, "a", an emoji and "b"
    // move i to 1, then 3, and the cut falls before the b.
    i += (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
    ++count;
  }
  return text.left(i);
}

// TextInputDialogState

void TextInputDialogState::setValue(const QString& v) {
  value_ = v;
  // The text has to be in place before rebuild compares it with the reset value.
  text_ = capText(v, effectiveCap());
  rebuild();
  emit textChanged();
}

void TextInputDialogState::setText(const QString& t) {
  const QString capped = capText(t, effectiveCap());
  // Compared after the cap: with a cap of 3, "abcd" over a held "abc" changes nothing and emits
  // nothing.
  if (capped == text_) return;
  text_ = capped;
  emit textChanged();
}

void TextInputDialogState::setResetValue(const QVariant& v) {
  setResetValue(v.isNull() || !v.isValid() ? std::nullopt : std::optional<QString>(v.toString()));
}

void TextInputDialogState::setResetValue(std::optional<QString> v) {
  resetValue_ = std::move(v);
  rebuild();
}

void TextInputDialogState::setValidator(TextValidator v) {
  validator_ = std::move(v);
  // The error text depends on the validator too, so its bindings must be read again although the
  // text is the same.
  emit textChanged();
}

void TextInputDialogState::setJsValidator(const QJSValue& v) {
  jsValidator_ = v;
  validator_ = validatorFromJs(v);
  emit changed();
  emit textChanged();
}

int TextInputDialogState::effectiveCap() const {
  // A negative limit drops out and leaves the other one; if both are negative the result is
  // negative, which capText takes as no cap. With 20 and 10 the result is 10.
  if (maxLength_ < 0) return inputCap_;
  if (inputCap_ < 0) return maxLength_;
  return std::min(maxLength_, inputCap_);
}

void TextInputDialogState::rebuild() {
  // Runs from setValue and setResetValue, so either may be set first, and not from setText, so
  // typing cannot turn Cancel into Reset.
  leftIsReset_ = resetValue_.has_value() && text_ != *resetValue_;
  emit changed();
}

std::optional<QString> TextInputDialogState::validate() const {
  return validator_ ? validator_(text_) : std::nullopt;
}

QString TextInputDialogState::errorText() const { return showError_ ? validate().value_or(QString()) : QString(); }

void TextInputDialogState::submit() {
  if (validate()) {
    // Without the flag, a refused submit on a field not yet edited or left would show no reason.
    showError_ = true;
    emit textChanged();
    return;
  }
  emit popRequested(text_);
}

void TextInputDialogState::pressLeft() {
  if (leftIsReset_ && resetValue_) {
    emit popRequested(*resetValue_);
    return;
  }
  emit dismissRequested();
}

void TextInputDialogState::fieldEdited() {
  // Needed for the first edit alone; once the flag is set, setText's own signal refreshes the
  // error.
  if (validateOnInteraction_ && !showError_) {
    showError_ = true;
    emit textChanged();
  }
}

void TextInputDialogState::focusLost() {
  if (!showError_) {
    showError_ = true;
    emit textChanged();
  }
}

// KeyValueDialogState

void KeyValueDialogState::setKeyField(std::optional<Field> f) {
  keyField_ = std::move(f);
  // The cap in force at this moment applies, and changing keyMaxLength later does not shorten the
  // text held, so set the cap before the field.
  keyText_ = keyField_ ? capText(keyField_->value, keyMaxLength_) : QString();
  emit changed();
  emit textChanged();
}

void KeyValueDialogState::setValueField(Field f) {
  valueField_ = std::move(f);
  valueText_ = capText(valueField_.value, valueMaxLength_);
  emit changed();
  emit textChanged();
}

namespace {
Field fieldFromJs(const QJSValue& v) {
  return Field{v.property(QStringLiteral("label")).toString(), v.property(QStringLiteral("value")).toString(),
               validatorFromJs(v.property(QStringLiteral("validator")))};
}
}  // namespace

void KeyValueDialogState::setFields(const QJSValue& keyField, const QJSValue& valueField) {
  setKeyField(keyField.isObject() ? std::optional<Field>(fieldFromJs(keyField)) : std::nullopt);
  setValueField(fieldFromJs(valueField));
}

void KeyValueDialogState::setKeyText(const QString& t) {
  const QString capped = capText(t, keyMaxLength_);
  // The first call goes through even with an unchanged text, because it has to set keyTouched_
  // before keyError can show anything.
  if (capped == keyText_ && keyTouched_) return;
  keyText_ = capped;
  keyTouched_ = true;
  emit textChanged();
}

void KeyValueDialogState::setValueText(const QString& t) {
  const QString capped = capText(t, valueMaxLength_);
  if (capped == valueText_ && valueTouched_) return;
  valueText_ = capped;
  valueTouched_ = true;
  emit textChanged();
}

namespace {
// The field's own validator first; else an empty text is refused with the word given, whatever the label says.
std::optional<QString> validateField(const Field& f, const QString& text, const char* wordKey) {
  if (f.validator) {
    // A pass here does not end the check: an empty text is still refused below, even if the
    // field's own validator accepts it.
    if (auto e = f.validator(text)) return e;
  }
  if (text.isEmpty()) return uiText(QStringLiteral("emptyTip"), {uiText(QString::fromLatin1(wordKey))});
  return std::nullopt;
}
}  // namespace

std::optional<QString> KeyValueDialogState::validateKey() const {
  if (!keyField_) return std::nullopt;
  return validateField(*keyField_, keyText_, "key");
}

std::optional<QString> KeyValueDialogState::validateValue() const {
  return validateField(valueField_, valueText_, "value");
}

void KeyValueDialogState::confirm() {
  // Marks both fields before the check so that both errors can show; an untouched invalid field
  // would otherwise block the dialog in silence.
  keyTouched_ = valueTouched_ = true;
  emit textChanged();
  if (validateKey() || validateValue()) return;
  if (!keyField_) {
    emit popRequested(valueText_);
    return;
  }
  emit popRequested(QVariantList{keyText_, valueText_});
}

// ColorValue, ColorPaletteDialogState

void ColorValue::setArgb(quint32 v) {
  if (v == argb_) return;
  argb_ = v;
  emit argbChanged();
}

quint32 ColorPaletteDialogState::initialArgb() { return color::solveToArgb(0, 0, 60); }

ColorPaletteDialogState::ColorPaletteDialogState(QObject* parent) : QObject(parent) {
  value_.setArgb(initialArgb());
}

// HctPickerState

void HctPickerState::setTarget(ColorValue* t) {
  if (t == target_) return;
  target_ = t;
  // Fills the fields directly rather than through publish, so attaching a colour does not write
  // back to it. A null target leaves the last values in place.
  if (t) {
    const color::Hct hct = color::Hct::fromArgb(t->argb());
    hue_ = hct.hue();
    chroma_ = hct.chroma();
    tone_ = hct.tone();
  }
  emit targetChanged();
  emit hctChanged();
}

void HctPickerState::publish() {
  emit hctChanged();
  // The QPointer turns null when the colour object is destroyed, so a picker that outlives its
  // target still moves its own controls.
  if (target_) target_->setArgb(color::solveToArgb(hue_, chroma_, tone_));
}

void HctPickerState::setHctHue(double v) {
  // Stored as given and not read back from the solved colour, so the hue survives a chroma of 0,
  // where the argb is a grey that no longer carries it.
  hue_ = v;
  publish();
}
void HctPickerState::setHctChroma(double v) {
  chroma_ = v;
  publish();
}
void HctPickerState::setHctTone(double v) {
  tone_ = v;
  publish();
}

double HctPickerState::shownChroma() const { return std::clamp(chroma_, 0.0, kChromaSliderMax); }
// Chroma and tone are fixed here, so the thumb's colour follows the hue alone.
QColor HctPickerState::hueThumbColor() const { return hctColor(hue_, 100, 80); }
QColor HctPickerState::chromaColor() const { return hctColor(hue_, chroma_, 80); }
int HctPickerState::selectedTone() const { return color::selectedToneCell(tone_).value_or(-1); }

QColor HctPickerState::hctColor(double hue, double chroma, double tone) const {
  return QColor::fromRgba(color::solveToArgb(hue, chroma, tone));
}

int HctPickerState::swatchesPerRow(double width) const { return color::tonePaletteLayout(width).columns; }
// Shares its layout call with swatchesPerRow, so pass both the same width to get a matching side
// and column count.
double HctPickerState::swatchWidth(double width) const { return color::tonePaletteLayout(width).cell; }
QColor HctPickerState::swatchLabelColor(int tone) const {
  return color::toneLabelIsBlack(tone) ? QColor(Qt::black) : QColor(Qt::white);
}
int HctPickerState::roleColumns(double width) const { return color::rolePreviewLayout(width).columns; }
double HctPickerState::roleTileWidth(double width) const { return color::rolePreviewLayout(width).cell; }

}  // namespace tarvolen::ui_kit
