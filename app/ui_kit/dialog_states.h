// The state of the shared dialogs (text, key/value, palette) and of the HCT colour picker. The views only bind:
// validation, the choice of the left button and the results live here. A dialog ends by emitting popRequested
// with its result or dismissRequested for none; the route that shows it (AppDialogRoute) delivers it.
#pragma once

#include <functional>
#include <optional>

#include <QColor>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::ui_kit {

// An error text for a bad input, none when it passes.
using TextValidator = std::function<std::optional<QString>(const QString&)>;

// A validator written in QML: a function (text) giving an error text, or a false value when the text passes.
TextValidator validatorFromJs(const QJSValue& fn);

// One input of the key/value dialog.
struct Field {
  QString label;
  QString value;
  TextValidator validator;
  QString toString() const;
};

// Cuts a text to at most n characters (code points, never half a surrogate pair); n < 0 keeps everything.
QString capText(const QString& text, int n);

class TextInputDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title MEMBER title_ NOTIFY changed)
  Q_PROPERTY(QString value READ value WRITE setValue NOTIFY changed)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QString suffixText MEMBER suffixText_ NOTIFY changed)
  Q_PROPERTY(QString labelText MEMBER labelText_ NOTIFY changed)
  Q_PROPERTY(QString hintText MEMBER hintText_ NOTIFY changed)
  // Null for none.
  Q_PROPERTY(QVariant resetValue READ resetValue WRITE setResetValue NOTIFY changed)
  // Negative for none. inputCap is the length cap of the input formatters.
  Q_PROPERTY(int maxLength MEMBER maxLength_ NOTIFY changed)
  Q_PROPERTY(int inputCap MEMBER inputCap_ NOTIFY changed)
  Q_PROPERTY(int effectiveCap READ effectiveCap NOTIFY changed)
  // True: errors show after each edit; false: once the field loses focus.
  Q_PROPERTY(bool validateOnInteraction MEMBER validateOnInteraction_ NOTIFY changed)
  Q_PROPERTY(bool numeric MEMBER numeric_ NOTIFY changed)
  Q_PROPERTY(QJSValue validator READ jsValidator WRITE setJsValidator NOTIFY changed)
  Q_PROPERTY(bool leftIsReset READ leftIsReset NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY textChanged)

 public:
  explicit TextInputDialogState(QObject* parent = nullptr) : QObject(parent) {}

  QString value() const { return value_; }
  void setValue(const QString& v);
  QString text() const { return text_; }
  void setText(const QString& t);
  QVariant resetValue() const { return resetValue_ ? QVariant(*resetValue_) : QVariant(); }
  void setResetValue(const QVariant& v);
  void setResetValue(std::optional<QString> v);
  void setValidator(TextValidator v);
  QJSValue jsValidator() const { return jsValidator_; }
  void setJsValidator(const QJSValue& v);
  int effectiveCap() const;
  // Chosen when the dialog is built, never on a keystroke.
  bool leftIsReset() const { return leftIsReset_; }
  // The validator's message, shown once the field was edited (or left, or submitted).
  QString errorText() const;

  // Submit: refused while the validator objects; else the text as typed.
  Q_INVOKABLE void submit();
  // Cancel (none) or Reset (resetValue itself, whatever the field holds).
  Q_INVOKABLE void pressLeft();
  Q_INVOKABLE void fieldEdited();
  Q_INVOKABLE void focusLost();

 signals:
  void changed();
  void textChanged();
  void popRequested(const QVariant& result);
  void dismissRequested();

 private:
  void rebuild();
  std::optional<QString> validate() const;

  QString title_, value_, text_, suffixText_, labelText_, hintText_;
  std::optional<QString> resetValue_;
  int maxLength_ = -1;
  int inputCap_ = -1;
  bool validateOnInteraction_ = true;
  bool numeric_ = false;
  bool showError_ = false;
  bool leftIsReset_ = false;
  TextValidator validator_;
  QJSValue jsValidator_;
};

class KeyValueDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title MEMBER title_ NOTIFY changed)
  Q_PROPERTY(bool hasKey READ hasKey NOTIFY changed)
  Q_PROPERTY(QString keyLabel READ keyLabel NOTIFY changed)
  Q_PROPERTY(QString valueLabel READ valueLabel NOTIFY changed)
  Q_PROPERTY(QString keyText READ keyText WRITE setKeyText NOTIFY textChanged)
  Q_PROPERTY(QString valueText READ valueText WRITE setValueText NOTIFY textChanged)
  Q_PROPERTY(int keyMaxLength MEMBER keyMaxLength_ NOTIFY changed)
  Q_PROPERTY(int valueMaxLength MEMBER valueMaxLength_ NOTIFY changed)
  Q_PROPERTY(QString keyError READ keyError NOTIFY textChanged)
  Q_PROPERTY(QString valueError READ valueError NOTIFY textChanged)

 public:
  explicit KeyValueDialogState(QObject* parent = nullptr) : QObject(parent) {}

  void setKeyField(std::optional<Field> f);
  void setValueField(Field f);
  // From QML: objects {label, value, validator}; null or undefined for no key field.
  Q_INVOKABLE void setFields(const QJSValue& keyField, const QJSValue& valueField);

  bool hasKey() const { return keyField_.has_value(); }
  QString keyLabel() const { return keyField_ ? keyField_->label : QString(); }
  QString valueLabel() const { return valueField_.label; }
  QString keyText() const { return keyText_; }
  void setKeyText(const QString& t);
  QString valueText() const { return valueText_; }
  void setValueText(const QString& t);
  QString keyError() const { return keyTouched_ ? validateKey().value_or(QString()) : QString(); }
  QString valueError() const { return valueTouched_ ? validateValue().value_or(QString()) : QString(); }

  std::optional<QString> validateKey() const;
  std::optional<QString> validateValue() const;
  // Stays open on an invalid field; else the value text, or [key, value] with a key field.
  Q_INVOKABLE void confirm();

 signals:
  void changed();
  void textChanged();
  void popRequested(const QVariant& result);
  void dismissRequested();

 private:
  QString title_;
  std::optional<Field> keyField_;
  Field valueField_;
  QString keyText_, valueText_;
  int keyMaxLength_ = -1;
  int valueMaxLength_ = -1;
  bool keyTouched_ = false;
  bool valueTouched_ = false;
};

// An observable colour shared by a dialog and its picker.
class ColorValue : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(quint32 argb READ argb WRITE setArgb NOTIFY argbChanged)
  Q_PROPERTY(QColor color READ color NOTIFY argbChanged)

 public:
  explicit ColorValue(QObject* parent = nullptr) : QObject(parent) {}
  quint32 argb() const { return argb_; }
  void setArgb(quint32 v);
  QColor color() const { return QColor::fromRgba(argb_); }

 signals:
  void argbChanged();

 private:
  quint32 argb_ = 0xFF000000;
};

class ColorPaletteDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tarvolen::ui_kit::ColorValue* value READ value CONSTANT)

 public:
  // HCT hue 0, chroma 0, tone 60: a mid grey.
  static quint32 initialArgb();
  explicit ColorPaletteDialogState(QObject* parent = nullptr);
  ColorValue* value() { return &value_; }
  Q_INVOKABLE void confirm() { emit popRequested(QVariant::fromValue(value_.argb())); }
  Q_INVOKABLE void cancel() { emit dismissRequested(); }

 signals:
  void popRequested(const QVariant& result);
  void dismissRequested();

 private:
  ColorValue value_;
};

class HctPickerState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tarvolen::ui_kit::ColorValue* target READ target WRITE setTarget NOTIFY targetChanged)
  Q_PROPERTY(double hue READ hue WRITE setHctHue NOTIFY hctChanged)
  Q_PROPERTY(double chroma READ chroma WRITE setHctChroma NOTIFY hctChanged)
  Q_PROPERTY(double tone READ tone WRITE setHctTone NOTIFY hctChanged)
  // The chroma slider's value: the chroma held to 0..150 (its thumb keeps the unheld chroma's colour).
  Q_PROPERTY(double shownChroma READ shownChroma NOTIFY hctChanged)
  Q_PROPERTY(QColor hueThumbColor READ hueThumbColor NOTIFY hctChanged)
  Q_PROPERTY(QColor chromaColor READ chromaColor NOTIFY hctChanged)
  // The tone cell the tone selects (0, 10, ..., 100), -1 for none.
  Q_PROPERTY(int selectedTone READ selectedTone NOTIFY hctChanged)

 public:
  static constexpr double kChromaSliderMax = 150;
  explicit HctPickerState(QObject* parent = nullptr) : QObject(parent) {}

  ColorValue* target() const { return target_; }
  // Takes hue, chroma and tone from the colour once; later outside changes do not move the controls.
  void setTarget(ColorValue* t);
  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  double tone() const { return tone_; }
  void setHctHue(double v);
  void setHctChroma(double v);
  void setHctTone(double v);
  double shownChroma() const;
  QColor hueThumbColor() const;
  QColor chromaColor() const;
  int selectedTone() const;

  Q_INVOKABLE QColor hctColor(double hue, double chroma, double tone) const;
  // Tone swatches: how many share a row of that width (1..11), and each one's side.
  Q_INVOKABLE int swatchesPerRow(double width) const;
  Q_INVOKABLE double swatchWidth(double width) const;
  Q_INVOKABLE QColor swatchLabelColor(int tone) const;
  // The role preview's tiles: columns (1..8) and tile width for that width.
  Q_INVOKABLE int roleColumns(double width) const;
  Q_INVOKABLE double roleTileWidth(double width) const;

 signals:
  void targetChanged();
  void hctChanged();

 private:
  void publish();
  QPointer<ColorValue> target_;
  double hue_ = 0, chroma_ = 0, tone_ = 0;
};

}  // namespace tarvolen::ui_kit
