/*
 * Connects the dialog's Qt widgets to its window messages. Preparing the view puts one shared
 * event filter on the view and on the child widgets that exist at that moment, so it has to run
 * after the controls are made. Drops and typing are then posted to the dialog as messages instead
 * of being handled inside the Qt event.
 */
#include "lpr/lpr_view.h"

#include "platform/dialog.h"
#include "platform/qt_views.h"

#include <QComboBox>
#include <QDialog>
#include <QDropEvent>
#include <QIcon>
#include <QLineEdit>
#include <QMimeData>
#include <QStyle>
#include <QUrl>

namespace {

QWidget* control(Hwnd dlg, int id) { return dialog_control(dlg, id); }

std::string local_paths(const QMimeData* data) {
    std::string paths;
    for (const QUrl& url : data->urls()) {
        // Remote URLs are skipped, so a drag holding nothing but web links gives an empty string,
        // which the filter leaves to the widget.
        if (!url.isLocalFile()) continue;
        if (!paths.empty()) paths += '\n';
        paths += url.toLocalFile().toStdString();
    }
    return paths;
}

// Takes file drops for the whole dialog, its fields included (they would insert the text).
class DropCatcher : public QObject {
public:
    DropCatcher(Hwnd dlg, QObject* parent) : QObject(parent), dlg_(dlg) {}

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        switch (e->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* d = static_cast<QDropEvent*>(e);
            // False passes the event on, so dragging plain text into a field still works as usual.
            if (local_paths(d->mimeData()).empty()) return false;
            d->acceptProposedAction();
            return true;
        }
        case QEvent::Drop: {
            auto* d = static_cast<QDropEvent*>(e);
            const std::string paths = local_paths(d->mimeData());
            if (paths.empty()) return false;
            post_message_text(dlg_, WM_DROPFILES, 0, paths);
            d->acceptProposedAction();
            return true;
        }
        default: return false;
        }
    }

private:
    Hwnd dlg_;
};

}  // namespace

void lpr_limit_text(Hwnd dlg, int id, std::size_t max) {
    QWidget* w = control(dlg, id);
    QLineEdit* edit = qobject_cast<QLineEdit*>(w);
    // An editable combo box keeps its text in an inner line edit; for a non-editable one this is
    // null and no limit is set.
    if (auto* combo = qobject_cast<QComboBox*>(w)) edit = combo->lineEdit();
    if (edit) edit->setMaxLength(static_cast<int>(max));
}

void lpr_prepare_view(Hwnd dlg, int host_id) {
    QWidget* view = view_of(dlg);
    if (!view) return;
    view->setWindowIcon(QIcon::fromTheme(QStringLiteral("printer"), view->style()->standardIcon(QStyle::SP_DriveNetIcon)));
    // A fixed-size dialog: no maximize, no sizing.
    view->setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    auto* catcher = new DropCatcher(dlg, view);
    view->setAcceptDrops(true);
    view->installEventFilter(catcher);
    for (QWidget* child : view->findChildren<QWidget*>()) child->installEventFilter(catcher);
    // textEdited fires for the user's typing but not for setText, so filling the field from code
    // posts no EN_CHANGE.
    if (auto* combo = qobject_cast<QComboBox*>(control(dlg, host_id)); combo && combo->lineEdit())
        QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, combo, [dlg, host_id] {
            post_message(dlg, WM_COMMAND, make_command(host_id, EN_CHANGE), 0);
        });
}
