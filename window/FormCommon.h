// What the parts of the main window share: text between the core and Qt,
// and the wrapper that shows an error escaping a handler in the error box.
// For the window's own files; include it after nothing but Unit1.h.
#pragma once

#include <QAbstractItemView>
#include <QCompleter>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/NumberText.h"
#include "window/Unit1.h"

namespace form {

// Module files name things in single-byte text; paths are in the local encoding.
inline QString FromCore(const std::string& text) { return QString::fromLocal8Bit(text.c_str()); }
inline std::string PathToCore(const QString& path) { return QFile::encodeName(path).toStdString(); }

inline char Separator() { return UserDecimalSeparator(); }

inline void SetText(QLabel* label, const QString& text) { label->setText(text); }
inline void SetText(tElidedLabel* label, const QString& text) { label->setText(text); }

// Qt's own file dialog leaves its name box's completion list standing over
// the window when Enter accepts a name while the list shows.
inline void HideCompletion(QFileDialog& dialog) {
    for (auto* edit : dialog.findChildren<QLineEdit*>())
        if (edit->completer() && edit->completer()->popup()) edit->completer()->popup()->hide();
}

// The first letter in upper case: core messages start lower case, the error box's text does not.
inline QString Sentence(const std::string& text) {
    QString s = FromCore(text);
    if (!s.isEmpty()) s[0] = s[0].toUpper();
    return s;
}

// A quality as typed: the shortest decimal that reads back as the same float.
inline QString QualityText(float quality) { return FromCore(FormatQuality(quality, Separator())); }

}  // namespace form

namespace form {

// A handler called with the signal's values when it takes them, else with
// none (signals may carry more than the handler takes: clicked(bool)).
template <class F, class... A>
void CallHandler(TForm1* form, F f, A&&... args) {
    if constexpr (std::is_invocable_v<F, TForm1*, A...>)
        (form->*f)(std::forward<A>(args)...);
    else
        (form->*f)();
}

}  // namespace form

// Every handler reports an error that escapes it in the error box.
template <class F>
auto TForm1::Handler(F f) {
    return [this, f](auto&&... args) {
        try {
            form::CallHandler(this, f, std::forward<decltype(args)>(args)...);
        } catch (const std::exception& e) {
            ReportError(form::FromCore(e.what()));
        }
    };
}
