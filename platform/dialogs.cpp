/*
 * Each dialog is a program window, which carries the dialog procedure, paired with a Qt dialog
 * that shows the controls. make_dialog joins the two, has the registered layout builder fill the
 * Qt side, and records the pair in g_dialogs, so a builder must be set before a dialog can open.
 * User actions travel from Qt signals to the procedure as posted WM_COMMAND messages. The
 * procedure works back on the controls by number, through control(), and ends a modal run with
 * end_dialog, whose mark the waiting loop looks for.
 */
#include "platform/dialog.h"

#include "platform/qt_views.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSpinBox>
#include <QTextEdit>

#include <map>

namespace {

// A dialog that leaves closing to its procedure: Escape and the close button become the
// Cancel command (2), Return presses the default button through Qt.
class DialogView : public QDialog {
public:
    DialogView(Hwnd hwnd, QWidget* parent) : QDialog(parent), hwnd_(hwnd) {}
    void reject() override { post_message(hwnd_, WM_COMMAND, make_command(2), 0); }
    // QDialog::accept is not called, so the dialog stays up until the procedure itself ends it.
    void accept() override { post_message(hwnd_, WM_COMMAND, make_command(1), 0); }

private:
    Hwnd hwnd_;
};

// The view turns null by itself when Qt deletes the dialog. The result waits here until
// run_dialog_box has read it.
struct DialogRec {
    QPointer<QDialog> view;
    int resource = 0;
    bool ended = false;
    int result = 0;
};
std::map<Hwnd, DialogRec> g_dialogs;
DialogHook g_hook;

// Searches all descendants of the dialog, and the first widget with the number wins. An unknown
// dialog, a deleted view or an unused number gives null, which the callers' casts pass on, so they
// do nothing or return an empty value.
QWidget* control(Hwnd dlg, int id) {
    auto it = g_dialogs.find(dlg);
    if (it == g_dialogs.end() || !it->second.view) return nullptr;
    for (QWidget* w : it->second.view->findChildren<QWidget*>()) {
        const QVariant v = w->property("ctlId");
        // An invalid property converts to 0, so without isValid() a search for 0 would match a
        // widget that has no number.
        if (v.isValid() && v.toInt() == id) return w;
    }
    return nullptr;
}

// Runs once, after the layout is filled; a control added later would send nothing. The messages
// are posted, so the procedure runs after Qt has finished with the signal.
void wire_controls(Hwnd hwnd, QDialog* d) {
    for (QWidget* w : d->findChildren<QWidget*>()) {
        const QVariant v = w->property("ctlId");
        if (!v.isValid()) continue;
        const int id = v.toInt();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            QObject::connect(b, &QAbstractButton::clicked, b,
                             [hwnd, id] { post_message(hwnd, WM_COMMAND, make_command(id, BN_CLICKED), 0); });
        } else if (auto* l = qobject_cast<QListWidget*>(w)) {
            // This signal also fires when the program changes the selection, so list_select can
            // cause LBN_SELCHANGE too.
            QObject::connect(l, &QListWidget::itemSelectionChanged, l,
                             [hwnd, id] { post_message(hwnd, WM_COMMAND, make_command(id, LBN_SELCHANGE), 0); });
            QObject::connect(l, &QListWidget::itemDoubleClicked, l,
                             [hwnd, id] { post_message(hwnd, WM_COMMAND, make_command(id, LBN_DBLCLK), 0); });
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            // activated comes only from the user; list_select on a combo box posts nothing.
            QObject::connect(c, &QComboBox::activated, c,
                             [hwnd, id] { post_message(hwnd, WM_COMMAND, make_command(id, CBN_SELCHANGE), 0); });
        } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
            // textEdited is silent for setText, so a procedure may fill the field without being
            // told of a change. Typing in control 5 arrives as 0x0300 << 16 | 5 = 0x03000005.
            QObject::connect(e, &QLineEdit::textEdited, e,
                             [hwnd, id] { post_message(hwnd, WM_COMMAND, make_command(id, EN_CHANGE), 0); });
        }
    }
}

DialogLayoutBuilder g_layouts = nullptr;

// The window comes first because the view needs its handle. Without a builder, or with a number
// the builder does not know, both are taken down again. The callers send WM_INITDIALOG afterwards,
// when the record exists and the procedure can reach its controls.
Hwnd make_dialog(Hwnd owner, int resource, WndProc proc) {
    Hwnd hwnd = create_window("#32770", "", owner, 0, std::move(proc));
    if (!hwnd) return 0;
    auto* d = new DialogView(hwnd, view_of(owner));
    if (!g_layouts || !g_layouts(resource, d)) {
        delete d;
        destroy_window(hwnd);
        return 0;
    }
    wire_controls(hwnd, d);
    g_dialogs[hwnd] = DialogRec{d, resource, false, 0};
    attach_view(hwnd, d);
    set_window_text(hwnd, d->windowTitle().toStdString());
    return hwnd;
}

void forget_dialog(Hwnd hwnd) { g_dialogs.erase(hwnd); }

}  // namespace

// The procedure, the hook and the headless cancel may each end the dialog before it is shown, so
// ended() is asked before each step. If the procedure calls end_dialog(dlg, 5) during
// WM_INITDIALOG, the hook and the loop are skipped and 5 is returned.
int run_dialog_box(Hwnd owner, int resource, WndProc proc, LParam init_param) {
    Hwnd dlg = make_dialog(owner, resource, std::move(proc));
    if (!dlg) return 0;
    send_message(dlg, WM_INITDIALOG, 0, init_param);
    auto ended = [dlg] {
        auto it = g_dialogs.find(dlg);
        return it == g_dialogs.end() || it->second.ended;
    };
    if (g_hook && !ended()) g_hook(dlg, resource);
    if (!ended() && headless()) {
        // Nobody can answer it: cancel, as a user pressing Escape would.
        send_message(dlg, WM_COMMAND, make_command(2), 0);
        // A procedure may ignore Cancel; the end is then forced, or the loop below would wait for
        // an answer that cannot come.
        if (!ended()) end_dialog(dlg, 2);
    }
    if (!ended()) {
        QDialog* view = g_dialogs[dlg].view;
        // Qt applies the modality when the window is shown, so it is set before show().
        view->setWindowModality(Qt::ApplicationModal);
        view->show();
        run_modal_loop(ended);
    }
    // The result is read before the record goes; count() keeps operator[] from adding an empty
    // one.
    const int result = g_dialogs.count(dlg) ? g_dialogs[dlg].result : 0;
    forget_dialog(dlg);
    destroy_window(dlg);
    return result;
}

// WM_INITDIALOG or the hook may destroy the window, so is_window is asked after each, and 0 is
// returned if it is gone.
Hwnd create_modeless_dialog(Hwnd owner, int resource, WndProc proc, LParam init_param) {
    Hwnd dlg = make_dialog(owner, resource, std::move(proc));
    if (!dlg) return 0;
    send_message(dlg, WM_INITDIALOG, 0, init_param);
    if (!is_window(dlg)) return 0;
    if (g_hook) g_hook(dlg, resource);
    if (is_window(dlg)) {
        if (auto it = g_dialogs.find(dlg); it != g_dialogs.end() && it->second.view) it->second.view->show();
        show_window(dlg, SW_SHOW);
    }
    return is_window(dlg) ? dlg : 0;
}

// Only marks and hides, so a procedure can call it while handling a message; run_dialog_box
// destroys the window once its loop has returned. A second call replaces the result.
void end_dialog(Hwnd dlg, int result) {
    auto it = g_dialogs.find(dlg);
    if (it == g_dialogs.end()) return;
    it->second.ended = true;
    it->second.result = result;
    if (it->second.view) it->second.view->hide();
}

int dialog_resource(Hwnd dlg) {
    auto it = g_dialogs.find(dlg);
    return it == g_dialogs.end() ? 0 : it->second.resource;
}

bool is_dialog_message(Hwnd dlg, const Msg& msg) {
    // Qt gives dialogs their keyboard handling itself; messages for the dialog window are
    // its own and go to its procedure through the normal dispatch.
    (void)dlg;
    (void)msg;
    return false;
}

bool dialog_has_control(Hwnd dlg, int id) { return control(dlg, id) != nullptr; }

// The type of the control decides what counts as its text; a spin box gives its bare number,
// without prefix or suffix. A missing control or a list box gives "".
std::string get_dlg_item_text(Hwnd dlg, int id) {
    QWidget* w = control(dlg, id);
    QString t;
    if (auto* e = qobject_cast<QLineEdit*>(w)) t = e->text();
    else if (auto* c = qobject_cast<QComboBox*>(w)) t = c->currentText();
    else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) t = p->toPlainText();
    else if (auto* x = qobject_cast<QTextEdit*>(w)) t = x->toPlainText();
    else if (auto* l = qobject_cast<QLabel*>(w)) t = l->text();
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) t = b->text();
    else if (auto* s = qobject_cast<QSpinBox*>(w)) t = QString::number(s->value());
    return t.toStdString();
}

// A combo box takes the text only if it is editable. For a spin box, text that is no number
// becomes 0 and is then held to its range: "abc" gives 1 where the range is 1 to 99.
void set_dlg_item_text(Hwnd dlg, int id, const std::string& text) {
    QWidget* w = control(dlg, id);
    const QString t = QString::fromStdString(text);
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(t);
    else if (auto* c = qobject_cast<QComboBox*>(w)) c->setEditText(t);
    else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) p->setPlainText(t);
    else if (auto* x = qobject_cast<QTextEdit*>(w)) x->setPlainText(t);
    else if (auto* l = qobject_cast<QLabel*>(w)) l->setText(t);
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(t);
    else if (auto* s = qobject_cast<QSpinBox*>(w)) s->setValue(t.toInt());
}

bool is_dlg_button_checked(Hwnd dlg, int id) {
    auto* b = qobject_cast<QAbstractButton*>(control(dlg, id));
    return b && b->isChecked();
}

// setChecked does not emit clicked, so no BN_CLICKED reaches the procedure.
void check_dlg_button(Hwnd dlg, int id, bool checked) {
    if (auto* b = qobject_cast<QAbstractButton*>(control(dlg, id))) b->setChecked(checked);
}

void enable_dlg_item(Hwnd dlg, int id, bool enabled) {
    if (QWidget* w = control(dlg, id)) w->setEnabled(enabled);
}

// Also false when the control is enabled but a parent widget is disabled.
bool is_dlg_item_enabled(Hwnd dlg, int id) {
    QWidget* w = control(dlg, id);
    return w && w->isEnabled();
}

void set_dlg_item_focus(Hwnd dlg, int id) {
    if (QWidget* w = control(dlg, id)) w->setFocus();
}

// click() emits the signal wired in wire_controls, so the command is only posted when this
// returns.
void click_dlg_button(Hwnd dlg, int id) {
    auto* b = qobject_cast<QAbstractButton*>(control(dlg, id));
    if (b && b->isEnabled()) b->click();
}

// ---- lists ----

namespace {
// A control is a list or a combo box, so at most one of these two gives a pointer for a number.
QListWidget* list_of(Hwnd dlg, int id) { return qobject_cast<QListWidget*>(control(dlg, id)); }
QComboBox* combo_of(Hwnd dlg, int id) { return qobject_cast<QComboBox*>(control(dlg, id)); }
}  // namespace

void list_reset(Hwnd dlg, int id) {
    if (auto* l = list_of(dlg, id)) l->clear();
    if (auto* c = combo_of(dlg, id)) c->clear();
}

int list_add(Hwnd dlg, int id, const std::string& text) {
    const QString t = QString::fromStdString(text);
    if (auto* l = list_of(dlg, id)) {
        l->addItem(t);
        return l->count() - 1;
    }
    if (auto* c = combo_of(dlg, id)) {
        c->addItem(t);
        return c->count() - 1;
    }
    return -1;
}

void list_delete(Hwnd dlg, int id, int index) {
    // takeItem hands the item over to the caller, hence the delete; it gives null for an index out
    // of range.
    if (auto* l = list_of(dlg, id)) delete l->takeItem(index);
    if (auto* c = combo_of(dlg, id)) c->removeItem(index);
}

int list_count(Hwnd dlg, int id) {
    if (auto* l = list_of(dlg, id)) return l->count();
    if (auto* c = combo_of(dlg, id)) return c->count();
    return 0;
}

std::string list_text(Hwnd dlg, int id, int index) {
    if (auto* l = list_of(dlg, id)) {
        QListWidgetItem* it = l->item(index);
        return it ? it->text().toStdString() : std::string();
    }
    if (auto* c = combo_of(dlg, id)) return c->itemText(index).toStdString();
    return {};
}

int list_find(Hwnd dlg, int id, const std::string& text) {
    const int n = list_count(dlg, id);
    for (int i = 0; i < n; ++i)
        if (list_text(dlg, id, i) == text) return i;
    return -1;
}

// Asks for selected items, since a list's current row need not be selected. With several selected,
// their order is not promised; list_selections gives them by row.
int list_selection(Hwnd dlg, int id) {
    if (auto* l = list_of(dlg, id)) {
        const auto sel = l->selectedItems();
        return sel.isEmpty() ? -1 : l->row(sel.front());
    }
    if (auto* c = combo_of(dlg, id)) return c->currentIndex();
    return -1;
}

// The selection is cleared first, so an index outside the list, such as -1, leaves nothing
// selected.
void list_select(Hwnd dlg, int id, int index) {
    if (auto* l = list_of(dlg, id)) {
        l->clearSelection();
        if (index >= 0 && index < l->count()) l->setCurrentRow(index);
    }
    if (auto* c = combo_of(dlg, id)) c->setCurrentIndex(index);
}

// Rows in ascending order; empty for a combo box.
std::vector<int> list_selections(Hwnd dlg, int id) {
    std::vector<int> rows;
    if (auto* l = list_of(dlg, id))
        for (int i = 0; i < l->count(); ++i)
            if (l->item(i)->isSelected()) rows.push_back(i);
    return rows;
}

void list_set_selected(Hwnd dlg, int id, int index, bool selected) {
    if (auto* l = list_of(dlg, id))
        if (QListWidgetItem* it = l->item(index)) it->setSelected(selected);
}

void set_dialog_hook(DialogHook hook) { g_hook = std::move(hook); }
bool dialog_hook_set() { return static_cast<bool>(g_hook); }
void set_dialog_layouts(DialogLayoutBuilder builder) { g_layouts = builder; }

QWidget* dialog_control(Hwnd dlg, int id) { return control(dlg, id); }
