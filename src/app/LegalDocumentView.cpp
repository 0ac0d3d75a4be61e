#include "app/LegalDocumentView.h"

#include "core/LanguageStore.h"
#include "core/ui/Theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

namespace tarnwick {

namespace {

constexpr int blockSpacing = 12;
constexpr int headingExtraSpace = 4;
constexpr int bodyInset = 20;

// Asked for bold rather than semibold: Chinese fonts that have one weight only are emboldened for bold
// alone, and the Latin fonts draw semibold as bold anyway.
QFont headlineFont()
{
    return Theme::font(Theme::TextStyle::headline, QFont::Bold);
}

QTextCharFormat characterFormat(const QFont& font, const QColor& color)
{
    QTextCharFormat format;
    format.setFont(font);
    format.setForeground(color);
    return format;
}

}  // namespace

LegalDocumentView::LegalDocumentView(LegalDocument document, LanguageStore& languages, QWidget* presenter, QString root)
    : QDialog(presenter), document_(document), languages_(languages), root_(std::move(root))
{
    setObjectName(QStringLiteral("legal.") + rawValue(document));
    setWindowModality(Qt::WindowModal);
    setFixedSize(sheetWidth, sheetHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(20, 14, 20, 14);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("legal.title"));
    title_->setFont(headlineFont());
    title_->setTextFormat(Qt::PlainText);
    title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bar->addWidget(title_);
    bar->addStretch(1);
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("legal.close"));
    close_->setAutoDefault(false);
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    bar->addWidget(close_);
    layout->addLayout(bar);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(divider);

    // One read-only document rather than a label per block: a long text still opens at once, and a
    // selection may run across blocks. Texts go in with insertText, so nothing is read as markup.
    body_ = new QTextEdit(this);
    body_->setObjectName(QStringLiteral("legal.body"));
    body_->setReadOnly(true);
    body_->setAcceptRichText(false);
    body_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body_->setFrameShape(QFrame::NoFrame);
    body_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_->document()->setDocumentMargin(bodyInset);
    body_->viewport()->setAutoFillBackground(false);
    body_->setAutoFillBackground(false);
    layout->addWidget(body_, 1);

    connect(&languages_, &LanguageStore::tokenChanged, this, &LegalDocumentView::reload);
    reload();
}

void LegalDocumentView::reload()
{
    const auto& texts = languages_.bundle();
    title_->setText(texts.text(titleKey(document_)));
    setWindowTitle(title_->text());
    close_->setText(texts.text(QStringLiteral("common.close")));
    blocks_ = loadBlocks(document_, languages_.effectiveLanguage(), languages_, root_);
    render();
    // The edit's own cursor moved along with the insertions; back to the top, or showing it scrolls down.
    body_->setTextCursor(QTextCursor(body_->document()));
    body_->verticalScrollBar()->setValue(0);
}

void LegalDocumentView::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        // The text colour is part of the document; redraw it in the new appearance where the reader is.
        const int position = body_->verticalScrollBar()->value();
        render();
        body_->setTextCursor(QTextCursor(body_->document()));
        body_->verticalScrollBar()->setValue(position);
    }
}

void LegalDocumentView::render()
{
    const QColor primary = Theme::primary(palette());
    const QFont callout = Theme::font(Theme::TextStyle::callout);
    const QString bulletGlyph = QStringLiteral("\u2022");
    const int bulletIndent = QFontMetrics(callout).horizontalAdvance(bulletGlyph) + 6;

    QTextDocument* doc = body_->document();
    doc->clear();
    doc->setDefaultFont(callout);
    QTextCursor cursor(doc);
    for (const LegalBlock& block : blocks_) {
        QTextBlockFormat blockFormat;
        blockFormat.setBottomMargin(block.id + 1 < blocks_.size() ? blockSpacing : 0);
        QTextCharFormat chars = characterFormat(callout, primary);
        QString text = block.text;
        switch (block.kind) {
        case LegalBlock::Kind::title:
            chars = characterFormat(Theme::font(Theme::TextStyle::title2, QFont::Bold), primary);
            break;
        case LegalBlock::Kind::heading:
            chars = characterFormat(headlineFont(), primary);
            blockFormat.setTopMargin(headingExtraSpace);
            break;
        case LegalBlock::Kind::paragraph: break;
        case LegalBlock::Kind::bullet:
            // The glyph hangs in the indent, so wrapped lines line up with the text after it.
            blockFormat.setLeftMargin(bulletIndent);
            blockFormat.setTextIndent(-bulletIndent);
            blockFormat.setTabPositions({QTextOption::Tab(bulletIndent, QTextOption::LeftTab)});
            text = bulletGlyph + u'\t' + text;
            break;
        }
        if (block.id == 0) {
            cursor.setBlockFormat(blockFormat);
            cursor.setBlockCharFormat(chars);
        } else {
            cursor.insertBlock(blockFormat, chars);
        }
        cursor.insertText(text, chars);
    }
}

LegalSheetPresenter::LegalSheetPresenter(LanguageStore& languages, QWidget* presenter, QString root)
    : languages_(languages), presenter_(presenter), root_(std::move(root))
{
}

LegalSheetPresenter::~LegalSheetPresenter()
{
    delete sheet_.data();
}

void LegalSheetPresenter::present(LegalDocument document)
{
    delete sheet_.data();
    current_ = document;
    auto* sheet = new LegalDocumentView(document, languages_, presenter_, root_);
    sheet_ = sheet;
    QObject::connect(sheet, &QDialog::finished, sheet, [this, sheet] {
        if (sheet_ == sheet)
            current_.reset();
        sheet->deleteLater();
    });
    sheet->open();
}

}  // namespace tarnwick
