#pragma once
#include "app/LegalDocument.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QTextEdit;

namespace tarnwick {

class LanguageStore;

// A legal text in a fixed-size sheet over the window that presents it, in the interface language; it
// follows a change of that language while it is open.
class LegalDocumentView : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 560;
    static constexpr int sheetHeight = 520;

    LegalDocumentView(LegalDocument document, LanguageStore& languages, QWidget* presenter,
                      QString root = kDefaultLegalRoot);

    LegalDocument document() const { return document_; }
    const QList<LegalBlock>& blocks() const { return blocks_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void reload();
    void render();

    LegalDocument document_;
    LanguageStore& languages_;
    QString root_;
    QList<LegalBlock> blocks_;
    QLabel* title_;
    QPushButton* close_;
    QTextEdit* body_;
};

// The one legal sheet a view may have open: which document it shows, none once it is closed.
class LegalSheetPresenter {
public:
    LegalSheetPresenter(LanguageStore& languages, QWidget* presenter, QString root = kDefaultLegalRoot);
    ~LegalSheetPresenter();
    LegalSheetPresenter(const LegalSheetPresenter&) = delete;
    LegalSheetPresenter& operator=(const LegalSheetPresenter&) = delete;

    // Opens the document's sheet, replacing one that is open.
    void present(LegalDocument document);
    std::optional<LegalDocument> current() const { return current_; }
    LegalDocumentView* sheet() const { return sheet_; }

private:
    LanguageStore& languages_;
    QWidget* presenter_;
    QString root_;
    std::optional<LegalDocument> current_;
    QPointer<LegalDocumentView> sheet_;
};

}  // namespace tarnwick
