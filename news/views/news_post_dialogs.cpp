// The post dialog "Post News Article" / "Post Followup Article" (106), its More Fields
// (128) and the e-mail reply to a followup's author (119).
#include "news/views/news_post_dialogs.h"

#include "mail/alias_expand.h"
#include "mail/mime/decoders.h"
#include "mail/send/header_encoding.h"
#include "news/article_reader.h"
#include "news/news_post.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/fonts.h"
#include "shell/text_helpers.h"
#include "shell/ui_helpers.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <fstream>
#include <strings.h>

namespace {

// The most bytes Insert takes from a text file; the rest of a longer file is left out.
constexpr std::size_t kInsertMax = 32256;
enum : int { kPost = 11410, kEmail = 11411, kMoreFields = 11401, kHelp = 9 };

// Null when the control is missing or of another type, so each use tests it first.
QPlainTextEdit* editor(Hwnd dlg) { return qobject_cast<QPlainTextEdit*>(dialog_control(dlg, 10607)); }
QPushButton* button(Hwnd dlg, int id) { return qobject_cast<QPushButton*>(dialog_control(dlg, id)); }

// The attachment and signature boxes hold either a path or the word "None"; an emptied box means
// the same as "None", in any case of letters.
bool is_none(const std::string& s) { return s.empty() || strcasecmp(s.c_str(), "None") == 0; }

std::string text_of(Hwnd dlg, int id, std::size_t max_chars) { return utf8_prefix(get_dlg_item_text(dlg, id), max_chars); }

// Fails only when the file cannot be opened. The buffer is made max bytes long and then cut to
// what was read: a 100 byte file gives 100 bytes, and a file longer than max gives its first max
// bytes.
bool read_file(const std::string& path, std::size_t max, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(max, '\0');
    in.read(out.data(), static_cast<std::streamsize>(max));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return true;
}

// Post needs From, Newsgroups and Subject; the e-mail reply of a followup needs a mail
// server and a return address too. A parent that asks for replies by e-mail gets no
// newsgroups, and Email becomes the default button.
void check_fields(Hwnd dlg) {
    const NewsPosting& p = news_posting();
    const bool from = !get_dlg_item_text(dlg, 10601).empty();
    const bool groups = !get_dlg_item_text(dlg, 10602).empty();
    const bool subject = !get_dlg_item_text(dlg, 10603).empty();
    enable_dlg_item(dlg, kPost, from && groups && subject);
    // A new article has its Email button hidden, so only a followup goes on.
    if (p.kind != POST_FOLLOWUP) return;
    const MailSettings& m = settings().mail;
    const bool mail_set = !m.smtp_host.empty() && !m.smtp_return.empty();
    // With to_poster set, an empty Newsgroups field turns Post off but leaves Email on, provided
    // the mail settings, From and Subject are there.
    enable_dlg_item(dlg, kEmail, mail_set && from && subject && (groups || p.to_poster));
}

// The encoding can be chosen only while the attachment box names a file.
void method_box(Hwnd dlg) { enable_dlg_item(dlg, 12608, !is_none(get_dlg_item_text(dlg, 12606))); }

void quote_source(Hwnd dlg) {
    const std::string& source = news_posting().quoted_source;
    // Opened only to see whether the file can be read, so that a missing source gives an error
    // instead of an empty quote.
    if (!std::ifstream(source, std::ios::binary)) {
        show_error(dlg, false, 313, source);
        return;
    }
    std::string quoted = quote_article_file(source, ">");
    // The editor gets lines ending in LF alone; editor_text_as_sent produces the outgoing form
    // later.
    std::erase(quoted, '\r');
    if (QPlainTextEdit* e = editor(dlg)) e->setPlainText(QString::fromStdString(quoted));
}

void init_post(Hwnd dlg) {
    const NewsPosting& p = news_posting();
    const bool followup = p.kind == POST_FOLLOWUP;
    set_window_text(dlg, followup ? "Post Followup Article" : "Post News Article");
    if (QPlainTextEdit* e = editor(dlg)) {
        e->setFont(create_font("Courier New", 9, false));
        fit_editor_to_columns(e, settings().news.editwidth);
    }
    set_dlg_item_text(dlg, 10601, p.headers.from);
    set_dlg_item_text(dlg, 10602, p.headers.newsgroups);
    set_dlg_item_text(dlg, 10603, p.headers.subject);
    list_reset(dlg, 12606);
    list_add(dlg, 12606, "None");
    list_select(dlg, 12606, 0);
    for (const char* m : {"Binary - MIME", "Binary - UUencode", "Text"}) list_add(dlg, 12608, m);
    // Row 1, "Binary - UUencode", is the preset method.
    list_select(dlg, 12608, 1);
    enable_dlg_item(dlg, 12608, false);
    list_reset(dlg, 12609);
    list_add(dlg, 12609, "None");
    list_select(dlg, 12609, 0);
    const std::string signature = read_setting("nntp", "SignatureFile", "");
    // list_add returns the new row, which is selected at once; without a configured file "None"
    // stays selected.
    if (!signature.empty()) list_select(dlg, 12609, list_add(dlg, 12609, signature));
    for (int box : {12606, 12609})
        if (auto* c = qobject_cast<QComboBox*>(dialog_control(dlg, box)); c && c->lineEdit()) c->lineEdit()->setMaxLength(259);
    // Typing in the box raises a Qt signal, not a dialog command. It is posted as EN_CHANGE so
    // that post_proc runs method_box for typed paths too, after the signal has been dealt with.
    if (auto* at = qobject_cast<QComboBox*>(dialog_control(dlg, 12606)))
        QObject::connect(at, &QComboBox::editTextChanged, at,
                         [dlg] { post_message(dlg, WM_COMMAND, make_command(12606, EN_CHANGE), 0); });
    // Both send buttons stay off while the dialog is being filled; check_fields at the end decides
    // from the finished fields.
    enable_dlg_item(dlg, kPost, false);
    if (followup) {
        enable_dlg_item(dlg, kEmail, false);
        quote_source(dlg);
        if (p.to_poster) {
            // The author asked for replies by e-mail: that is what Return sends.
            if (QPushButton* b = button(dlg, kPost)) b->setDefault(false);
            if (QPushButton* b = button(dlg, kEmail)) b->setDefault(true);
            set_dlg_item_focus(dlg, kEmail);
        }
    } else if (QWidget* email = dialog_control(dlg, kEmail)) {
        email->hide();
    }
    check_fields(dlg);
}

void browse(Hwnd dlg, int box, const std::string& mask, const std::string& filter) {
    std::string path = settings().news.savedir + "/" + mask;
    if (choose_open_file(dlg, path, "File Attachment Selection", filter) != 1) return;
    set_dlg_item_text(dlg, box, path);
    // Needed for the attachment box. For the signature box it changes nothing, since it looks at
    // 12606 only.
    method_box(dlg);
}

void insert_file(Hwnd dlg) {
    std::string path = settings().news.savedir + "/*.txt";
    if (choose_open_file(dlg, path, "Insert Text File", "Text Files (*.txt)") != 1) return;
    std::string text;
    if (!read_file(path, kInsertMax, text)) {
        show_error(dlg, false, 313, path);
        return;
    }
    std::erase(text, '\r');
    // Goes in at the cursor and replaces a selection, while the rest of the text stays.
    if (QPlainTextEdit* e = editor(dlg)) e->insertPlainText(QString::fromStdString(text));
}

// A draft the user keeps: text with LF line ends; the two header lines made safe.
void save_article(Hwnd dlg) {
    const std::string& dir = settings().news.savedir;
    std::string path = dir + "/*.txt";
    if (choose_save_file(dlg, path, dir, "Save Article As", "") != 1) return;
    // Taken through the same conversion and width as a posted article, so the draft has the line
    // breaks that would be sent.
    std::string body = editor(dlg) ? editor_text_as_sent(editor(dlg), settings().news.editwidth) : std::string();
    std::erase(body, '\r');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "Newsgroups: " << header_safe(text_of(dlg, 10602, 200)) << "\nSubject: " << header_safe(text_of(dlg, 10603, 200))
        << "\n\n"
        << body;
    // Flushed before the test, since a full disk may show only when the buffered text is written.
    // The same test catches a file that could not be opened.
    out.flush();
    if (!out) show_error(dlg, false, 313, path);
}

LResult more_fields_proc(Hwnd dlg, unsigned message, WParam wparam, LParam) {
    // A reference to the live posting state: OK changes it directly and Cancel leaves it alone.
    // take_article starts from these headers, so the four fields travel with the article.
    PostHeaders& h = news_posting().headers;
    if (message == WM_INITDIALOG) {
        set_dlg_item_text(dlg, 11404, h.followup_to);
        set_dlg_item_text(dlg, 10605, h.organization);
        set_dlg_item_text(dlg, 10604, h.distribution);
        set_dlg_item_text(dlg, 10606, h.keywords);
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    switch (command_id(wparam)) {
    case IDOK:
        h.followup_to = text_of(dlg, 11404, 255);
        h.organization = text_of(dlg, 10605, 80);
        h.distribution = text_of(dlg, 10604, 20);
        h.keywords = text_of(dlg, 10606, 80);
        // Only organization and distribution are handed on to be kept; the other two belong to
        // this posting.
        news_post_keep_more_fields(h.organization, h.distribution);
        end_dialog(dlg, IDOK);
        break;
    case IDCANCEL: end_dialog(dlg, IDCANCEL); break;
    case kHelp: show_help_context(327); break;
    default: break;
    }
    return 0;
}

// Loaded each time the e-mail dialog opens and used again by its OK to expand what was typed.
std::vector<MailAlias> g_aliases;

LResult email_reply_proc(Hwnd dlg, unsigned message, WParam wparam, LParam) {
    if (message == WM_INITDIALOG) {
        g_aliases = aliases_load(alias_file_path(app().data_dir));
        for (const MailAlias& a : g_aliases) {
            list_add(dlg, 11901, a.name);
            list_add(dlg, 11902, a.addresses);
        }
        // Filling the list makes its first entry the text: the parent's Reply-To instead.
        set_dlg_item_text(dlg, 11901, extract_address(news_posting().reply_to));
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    switch (command_id(wparam)) {
    case IDOK: {
        const std::string text = utf8_prefix(get_dlg_item_text(dlg, 11901), 511);
        // Tested after header_safe, so text of which nothing usable remains is refused like an
        // empty field and the dialog stays open.
        if (header_safe(text).empty()) {
            show_error(dlg, false, 371);
            break;
        }
        // An alias (as the mail window's fields expand them) gives its addresses.
        std::string to;
        // Joined with a comma and a space between entries only: A and B become "A, B".
        for (const std::string& a : expand_aliases(text, g_aliases, nullptr)) to += (to.empty() ? "" : ", ") + a;
        news_email_start(to);
        end_dialog(dlg, IDOK);
        break;
    }
    case IDCANCEL: end_dialog(dlg, IDCANCEL); break;
    default: break;
    }
    return 0;
}

// Post or Email: the attachment, the signature, the body and the three fields into the
// posting state; false (the dialog stays) when something cannot go out.
bool take_article(Hwnd dlg, bool mail) {
    NewsPosting& p = news_posting();
    const std::string attachment = get_dlg_item_text(dlg, 12606);
    std::string attach_path;
    if (!attachment_of_box(attachment, attach_path)) {
        show_error(dlg, false, 313, attachment);
        return false;
    }
    const AttachMethod method = attach_method_named(get_dlg_item_text(dlg, 12608));
    // Work goes on in a copy. The posting state is written only at the end, so a refused article
    // leaves it as it was.
    PostHeaders h = p.headers;
    h.from = text_of(dlg, 10601, 127);
    h.newsgroups = text_of(dlg, 10602, 1023);
    h.subject = text_of(dlg, 10603, 80);
    if (header_safe(h.subject).empty()) h.subject = "blank";
    // The prefix is added to text just read from the field, and the field itself is not changed.
    // Trying again after a cancelled e-mail reply therefore does not give "Re: Re: ". The 80
    // character limit applies before the prefix.
    if (p.kind == POST_FOLLOWUP) h.subject = "Re: " + h.subject;
    if (const std::string problem = post_header_problem(h, mail); !problem.empty()) {
        show_error(dlg, false, 0, problem);
        return false;
    }
    // Only a post needs the list in its normal form; if none can be made, the text stays as typed.
    if (!mail) h.newsgroups = newsgroup_list(h.newsgroups).value_or(h.newsgroups);
    std::string body = editor(dlg) ? editor_text_as_sent(editor(dlg), settings().news.editwidth) : std::string();
    const std::string signature_path = get_dlg_item_text(dlg, 12609);
    std::string signature;
    // At most 1,048,576 bytes (1 << 20) are taken. A signature that cannot be opened is left out
    // and the article still goes.
    if (!is_none(signature_path) && read_file(signature_path, 1u << 20, signature))
        body += "\r\n\r\n" + signature + "\r\n";
    p.headers = h;
    p.body = body;
    p.attachment = attach_path;
    p.method = method;
    return true;
}

LResult post_proc(Hwnd dlg, unsigned message, WParam wparam, LParam) {
    if (message == WM_INITDIALOG) {
        init_post(dlg);
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    switch (command_id(wparam)) {
    case 10601:
    case 10602:
    case 10603: check_fields(dlg); break;
    case 12606: method_box(dlg); break;
    case 12607: browse(dlg, 12606, "*.*", ""); break;
    case 12610: browse(dlg, 12609, "*.sig", "Signature File (*.sig)"); break;
    case 12612: insert_file(dlg); break;
    case 10610: save_article(dlg); break;
    case kMoreFields: run_dialog_box(dlg, 128, more_fields_proc); break;
    case kPost:
        // A refused article breaks out here, so the dialog stays open with the person's text.
        if (!take_article(dlg, false)) break;
        news_post_start();
        end_dialog(dlg, IDOK);
        break;
    case kEmail:
        if (!take_article(dlg, true)) break;
        // The reply dialog starts the mail itself on OK, from the state take_article has just
        // filled. If it is cancelled, this dialog stays open and the article can still be posted.
        if (run_dialog_box(dlg, 119, email_reply_proc) == IDOK) end_dialog(dlg, IDOK);
        break;
    case IDCANCEL: end_dialog(dlg, IDCANCEL); break;
    case kHelp: show_help_context(326); break;
    default: break;
    }
    return 0;
}

}  // namespace

void news_post_dialog(Hwnd window, int kind, const std::string& source, const std::string& subject) {
    // The posting state has to be filled before the dialog runs, because init_post takes its
    // title, fields and quoted source from it.
    if (!news_post_prepare(kind, source, subject)) {
        message_beep();
        return;
    }
    run_dialog_box(window, 106, post_proc);
}
