// The news window's widget: toolbar, the two list panes (one shown at a time), the
// article pane and the status line, drawn from the engine's pane models.
#pragma once

#include "platform/qt_views.h"

#include <string>
#include <vector>

class QListWidget;
class QPlainTextEdit;
class QLabel;
class QStackedWidget;

class NewsView : public WindowView {
public:
    explicit NewsView(Hwnd hwnd);
    void refresh_panes();
    void refresh_toolbar();
    void apply_font_and_colours();
    QListWidget* group_pane() const { return groups_; }
    QListWidget* article_pane() const { return articles_; }
    QPlainTextEdit* text_pane() const { return text_; }
    void place_toolbar(QWidget* toolbar);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sync_list(QListWidget* list, std::vector<std::string>& cache, const std::vector<std::string>& lines,
                   int selection);
    QStackedWidget* lists_ = nullptr;
    QListWidget* groups_ = nullptr;
    QListWidget* articles_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QLabel* status_ = nullptr;
    class QHBoxLayout* toolbar_row_ = nullptr;
    std::vector<std::string> group_cache_, article_cache_;
    std::string text_cache_;
    bool syncing_ = false;
};

void news_view_create(Hwnd window, bool minimized);
NewsView* news_view();
// The toolbar window (its buttons are its children, numbered by their bitmaps).
Hwnd news_view_toolbar();
