#pragma once

// The outlined text field of the text prompt: one line (an entry) when at
// most one line is allowed or the text is obscured, else a growing multi-line
// text view; label, hint, prefix, suffix, counter and error text around it.

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/textview.h>

#include <optional>
#include <string>

namespace tandrel::app {

enum class KeyboardType { text, multiline, number, emailAddress, url, visiblePassword };

struct DialogTextFieldOptions {
  std::string initialText;
  std::optional<std::string> hintText;
  std::optional<std::string> labelText;
  std::optional<std::string> counterText;
  std::optional<std::string> prefixText;
  std::optional<std::string> suffixText;
  std::optional<std::string> errorText;
  bool obscureText = false;
  std::optional<int> minLines;
  std::optional<int> maxLines;
  std::optional<KeyboardType> keyboardType;
  std::optional<int> maxLength;
  bool readOnly = false;
};

class DialogTextField : public Gtk::Box {
 public:
  explicit DialogTextField(const DialogTextFieldOptions& options);

  // The text exactly as typed.
  std::string text() const;
  void setText(const std::string& text);
  // None hides the error line.
  void setErrorText(const std::optional<std::string>& text);
  std::optional<std::string> errorText() const;

  bool isMultiline() const { return textView_ != nullptr; }
  // Whether the hint stands in the empty field now.
  bool showsHint() const;
  // Enter in a one-line field presses the dialog's default button.
  Gtk::Widget& input();

 private:
  void updateCounter();
  void updateHint();

  Gtk::Entry* entry_ = nullptr;
  Gtk::TextView* textView_ = nullptr;
  Gtk::Label* hint_ = nullptr;
  Gtk::Label* error_ = nullptr;
  Gtk::Label* counter_ = nullptr;
  std::optional<int> maxLength_;
};

}  // namespace tandrel::app
