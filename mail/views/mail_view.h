// The mail window's widget: the shared toolbar, the message list, the read-only message
// view and the status line, drawn from the engine's models.
#pragma once

#include "platform/qt_views.h"

#include <string>
#include <vector>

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
    void place_toolbar(QWidget* toolbar);
    void place_menu_bar(QWidget* bar);
    QListWidget* list() const { return list_; }
    QPlainTextEdit* text() const { return text_; }
    QLabel* status() const { return status_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QVBoxLayout* column_ = nullptr;
    QListWidget* list_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QLabel* status_ = nullptr;
    std::vector<std::string> cache_;
    std::string text_cache_;
    bool syncing_ = false;
};

void mail_view_create(Hwnd window, bool minimized);
MailView* mail_view();
