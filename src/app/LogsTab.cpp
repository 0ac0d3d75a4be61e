#include "app/LogsTab.h"

#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "core/OutsideWords.h"
#include "core/ui/Theme.h"
#include "platform/fs/AtomicWriter.h"

#include <QDir>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QTimer>
#include <cmath>
#include <QTextOption>
#include <QTextLayout>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace tarnwick {

namespace {

// Control characters from a message are drawn as spaces, so a row stays one plain line.
QString displayable(QString text)
{
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u' ';
    return text;
}

constexpr int rowPadding = 3;  // above and below a row's text
constexpr int gap = 8;         // between the time and the message

QFont timeFont()
{
    QFont font = Theme::font(Theme::TextStyle::caption);
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    return font;
}

// A message is broken between words where it can and anywhere else where it must: a path has no spaces.
QTextOption messageWrap(Qt::LayoutDirection direction)
{
    QTextOption option(Qt::AlignLeading | Qt::AlignTop);
    option.setTextDirection(direction);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

int wrappedHeight(const QString& text, const QFont& font, int width)
{
    QTextLayout layout(text, font);
    layout.setTextOption(messageWrap(Qt::LeftToRight));
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return int(std::ceil(height));
}

// One row: the time in the secondary colour with fixed-width digits, 8 apart from the whole message, which wraps
// onto as many lines as it needs.
class EntryDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        item.text.clear();
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &item, painter, item.widget);

        painter->save();
        const QRect area = option.rect.adjusted(4, rowPadding, -4, -rowPadding);
        const QString time = index.data(OperationLogModel::timeRole).toString();
        const int timeWidth = QFontMetrics(timeFont()).horizontalAdvance(time);
        const bool selected = option.state & QStyle::State_Selected;
        painter->setFont(timeFont());
        painter->setPen(selected ? option.palette.color(QPalette::HighlightedText) : Theme::secondary(option.palette));
        const Qt::Alignment align = Qt::AlignTop | Qt::AlignLeading;
        const QRect timeRect = QStyle::alignedRect(option.direction, align, QSize(timeWidth, area.height()), area);
        painter->drawText(timeRect, int(align), time);
        painter->setFont(Theme::font(Theme::TextStyle::caption));
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        const int messageWidth = std::max(0, area.width() - timeWidth - gap);
        const QRect messageRect = QStyle::alignedRect(option.direction, Qt::AlignTop | Qt::AlignTrailing,
                                                      QSize(messageWidth, area.height()), area);
        painter->drawText(QRectF(messageRect), displayable(index.data(Qt::DisplayRole).toString()),
                          messageWrap(option.direction));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
        const int rowWidth = view ? view->viewport()->width() : option.rect.width();
        const int timeWidth = QFontMetrics(timeFont()).horizontalAdvance(index.data(OperationLogModel::timeRole).toString());
        const QFont font = Theme::font(Theme::TextStyle::caption);
        const int lines = wrappedHeight(displayable(index.data(Qt::DisplayRole).toString()), font,
                                        rowWidth - 8 - timeWidth - gap);
        return {0, std::max(lines, QFontMetrics(font).height()) + 2 * rowPadding};
    }
};

}  // namespace

OperationLogModel::OperationLogModel(OperationLog& log, QObject* parent, const LanguageStore* languages)
    : QAbstractListModel(parent), log_(log), languages_(languages ? languages : &LanguageStore::shared())
{
    connect(&log_, &OperationLog::entriesChanged, this, [this] {
        beginResetModel();
        endResetModel();
    });
}

int OperationLogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(log_.entries().size());
}

QVariant OperationLogModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= log_.entries().size())
        return {};
    const OperationLogEntry& entry = log_.entries().at(index.row());
    switch (role) {
    case Qt::DisplayRole: {
        // "<event> <what failed>": the event stays a token, the words we know are said in the interface's
        // language (the transport's failures, for one).
        const qsizetype blank = entry.message.indexOf(u' ');
        if (blank > 0)
            if (const auto words = OutsideWords::known(entry.message.mid(blank + 1), languages_->bundle()))
                return entry.message.left(blank + 1) + *words;
        return entry.message;
    }
    case messageRole: return entry.message;
    case Qt::ToolTipRole:
        // A tooltip reads anything that looks like markup as markup; the message is shown as written.
        return Qt::convertFromPlainText(entry.message);
    case timeRole: return entry.time.toLocalTime().toString(QString::fromLatin1(timeFormat));
    default: return {};
    }
}

LogsTab::LogsTab(const SettingsServices& services, QWidget* parent)
    : SettingsForm(parent), services_(services), log_(services.operationLog())
{
    setObjectName(QStringLiteral("settings.logsTab"));
    LanguageStore& languages = services_.languageStore();
    (void)languages.token();
    const auto& texts = languages.bundle();
    const auto text = [&](const char* key) { return texts.text(QString::fromLatin1(key)); };

    QVBoxLayout* section = addSection(text("settings.logs"));
    stack_ = new QStackedWidget(this);
    section->addWidget(stack_);

    auto* empty = caption(text("settings.logs.empty"), this);
    empty->setObjectName(QStringLiteral("settings.logs.empty"));
    empty->setFont(Theme::font(Theme::TextStyle::body));
    stack_->addWidget(empty);

    auto* full = new QWidget(this);
    auto* column = new QVBoxLayout(full);
    column->setContentsMargins(0, 0, 0, 0);
    list_ = new QListView(full);
    list_->setObjectName(QStringLiteral("settings.logs.list"));
    list_->setModel(new OperationLogModel(log_, list_, &languages));
    list_->setItemDelegate(new EntryDelegate(list_));
    // Rows are as tall as their messages: they are measured a batch at a time, and again at another width.
    list_->setLayoutMode(QListView::Batched);
    list_->setBatchSize(100);
    list_->setResizeMode(QListView::Adjust);
    list_->installEventFilter(this);
    list_->setSpacing(3);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The selected messages go to the clipboard as they are, without times or categories.
    auto* copySelection = new QShortcut(QKeySequence::Copy, list_, nullptr, nullptr, Qt::WidgetShortcut);
    connect(copySelection, &QShortcut::activated, this, [this] {
        QModelIndexList rows = list_->selectionModel()->selectedRows();
        std::sort(rows.begin(), rows.end());
        QStringList messages;
        for (const QModelIndex& row : rows)
            messages.append(row.data(OperationLogModel::messageRole).toString());
        if (!messages.isEmpty())
            QGuiApplication::clipboard()->setText(messages.join(u'\n'));
    });
    column->addWidget(list_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    copy_ = new QPushButton(full);
    copy_->setObjectName(QStringLiteral("settings.logs.copy"));
    auto* exportButton = new QPushButton(text("settings.logs.exportFile"), full);
    exportButton->setObjectName(QStringLiteral("settings.logs.exportFile"));
    auto* clear = new QPushButton(text("settings.logs.clear"), full);
    clear->setObjectName(QStringLiteral("settings.logs.clear"));
    for (QPushButton* button : {copy_, exportButton, clear})
        buttons->addWidget(button);
    column->addLayout(buttons);
    stack_->addWidget(full);
    wait_ = [this](int ms, std::function<void()> done) { QTimer::singleShot(ms, this, std::move(done)); };
    connect(copy_, &QPushButton::clicked, this, &LogsTab::copyLog);
    connect(exportButton, &QPushButton::clicked, this, &LogsTab::exportLogFile);
    connect(clear, &QPushButton::clicked, this, &LogsTab::askToClear);

    clearFailed_ = caption(text("settings.logs.clearFailed"), this, Theme::red(Theme::colorScheme(this)));
    clearFailed_->setObjectName(QStringLiteral("settings.logs.clearFailed"));
    clearFailed_->hide();
    section->addWidget(clearFailed_);

    copy_->setText(text("settings.logs.copy"));
    connect(&log_, &OperationLog::entriesChanged, this, &LogsTab::showEntries);
    showEntries();
}

void LogsTab::showEntries()
{
    const qsizetype count = log_.entries().size();
    stack_->setCurrentIndex(count == 0 ? 0 : 1);
    // Only the shown page decides the height.
    for (int i = 0; i < stack_->count(); ++i) {
        const auto policy = i == stack_->currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        stack_->widget(i)->setSizePolicy(policy, policy);
    }
    if (count > 0) {
        fitListHeight();
        list_->scrollToTop();
    }
    stack_->updateGeometry();
    adjustSize();
}

void LogsTab::fitListHeight()
{
    // The rows' heights until the list is as tall as it may be: no more rows need measuring.
    qint64 content = 2 * list_->frameWidth();
    const int rows = list_->model()->rowCount();
    for (int i = 0; i < rows && content < maxListHeight; ++i)
        content += list_->sizeHintForRow(i) + 2 * list_->spacing();
    list_->setFixedHeight(int(std::clamp<qint64>(content, minListHeight, maxListHeight)));
}

bool LogsTab::eventFilter(QObject* watched, QEvent* event)
{
    // Rows wrap to the list's width: its height follows a change of the width.
    if (watched == list_ && event->type() == QEvent::Resize) {
        const auto* resize = static_cast<QResizeEvent*>(event);
        if (resize->size().width() != resize->oldSize().width() && !log_.entries().isEmpty())
            fitListHeight();
    }
    return SettingsForm::eventFilter(watched, event);
}

void LogsTab::copyLog()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(log_.exportText());
    copy_->setText(services_.languageStore().bundle().text(QStringLiteral("settings.logs.copied")));
    // The label goes back once the first press's wait ends; a press meanwhile does not lengthen it.
    if (copiedShown_)
        return;
    copiedShown_ = true;
    wait_(copiedMs, [this] {
        copiedShown_ = false;
        copy_->setText(services_.languageStore().bundle().text(QStringLiteral("settings.logs.copy")));
    });
}

QMessageBox* LogsTab::newAlert(const QString& name)
{
    delete alert_.data();
    auto* alert = new QMessageBox(this);
    alert->setObjectName(name);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setTextFormat(Qt::PlainText);
    alert_ = alert;
    return alert;
}

void LogsTab::exportLogFile()
{
    const auto& texts = services_.languageStore().bundle();
    // A bare name would open the dialog in the working folder, wherever the application was started from.
    const QString home = services_.homeFolder.isEmpty() ? QDir::homePath() : services_.homeFolder;
    const QString path = services_.chooser().chooseSaveFile(QDir(home).filePath(exportFileName),
                                                            texts.text(QStringLiteral("settings.logs.textFilter")));
    if (path.isEmpty())
        return;
    const auto written = AtomicWriter::write(path, log_.exportText().toUtf8());
    if (written)
        return;
    QMessageBox* alert = newAlert(QStringLiteral("settings.logs.exportFailed"));
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(texts.text(QStringLiteral("settings.logs.exportFailed")));
    alert->setText(texts.text(QStringLiteral("settings.logs.exportFailed")));
    alert->setInformativeText(written.error());
    // The reason carries the chosen path. The box's own text format does not reach the label of the
    // reason, which exists only now, so every label is made plain here.
    for (QLabel* label : alert->findChildren<QLabel*>())
        label->setTextFormat(Qt::PlainText);
    alert->addButton(QMessageBox::Ok);
    alert->open();
}

void LogsTab::askToClear()
{
    const auto& texts = services_.languageStore().bundle();
    QMessageBox* alert = newAlert(QStringLiteral("settings.logs.clearConfirm"));
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(texts.text(QStringLiteral("settings.logs.clearConfirm.title")));
    alert->setText(texts.text(QStringLiteral("settings.logs.clearConfirm.title")));
    alert->setInformativeText(texts.text(QStringLiteral("settings.logs.clearConfirm.message")));
    QPushButton* confirm =
        alert->addButton(texts.text(QStringLiteral("settings.logs.clear")), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("settings.logs.clear.confirm"));
    QPushButton* cancel = alert->addButton(texts.text(QStringLiteral("common.cancel")), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("common.cancel"));
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    connect(confirm, &QPushButton::clicked, this, [this] {
        const bool cleared = log_.clear();
        clearFailed_->setVisible(!cleared);
        showEntries();
    });
    alert->open();
}

}  // namespace tarnwick
