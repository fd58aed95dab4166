// The mail window's widget: the shared toolbar, the message list, the read-only message
// view and the status line, drawn from the engine's models.
#pragma once

#include "platform/qt_views.h"

#include <string>
#include <vector>

class QIcon;
class QListWidget;
class QPlainTextEdit;
class QLabel;
class QVBoxLayout;

class MailView : public WindowView {
public:
    explicit MailView(Hwnd hwnd);
    void refresh_panes();
    void refresh_toolbar();
    void refresh_caption();
    void apply_font_and_colours();
    // The caption flash of a new-mail announcement. Minimized or in the background, the
    // desktop is asked to mark the window (its taskbar entry) until the user comes to it.
    void flash();
    bool wants_attention() const { return attention_; }
    void place_toolbar(QWidget* toolbar);
    void place_menu_bar(QWidget* bar);
    QListWidget* list() const { return list_; }
    QPlainTextEdit* text() const { return text_; }
    QLabel* status() const { return status_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QVBoxLayout* column_ = nullptr;
    QListWidget* list_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QLabel* status_ = nullptr;
    std::vector<std::string> cache_;
    std::string text_cache_;
    bool syncing_ = false;
    bool attention_ = false;
};

void mail_view_create(Hwnd window, bool minimized);
// Icons 304 and 305: the window's icon, and the one it shows once new mail was announced.
QIcon mail_window_icon(bool new_mail);
MailView* mail_view();
