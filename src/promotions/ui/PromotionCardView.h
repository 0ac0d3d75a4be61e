#pragma once
#include "promotions/PromotionConfig.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tarnwick {

class LanguageStore;
class PromotionStore;
class WrappingLabel;

// Text in a given number of lines at most, the last one cut with an ellipsis.
class ClampedText : public QWidget {
    Q_OBJECT
public:
    ClampedText(const QString& text, const QFont& font, int maxLines, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    // The lines drawn at `width`.
    QStringList lines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    int maxLines_;
};

// One promotion: icon, title with badge, optional description, learn-more and dismiss buttons.
class PromotionCard : public QWidget {
    Q_OBJECT
public:
    PromotionCard(PromotionStore& store, LanguageStore& languages, const PromotionItem& item, const QString& placement,
                  QWidget* parent = nullptr);

    const PromotionItem& item() const { return item_; }
    void setItem(const PromotionItem& item);
    // Texts in the current UI language.
    void retranslate();

    // What the icon shows: the image's resource path, or empty when a symbol stands in.
    QString shownImage() const { return shownImage_; }
    QString shownSymbol() const { return shownSymbol_; }
    // ":/promotions/<name>" for a plain name the application has; empty otherwise.
    static QString imageResource(const std::optional<QString>& name);

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateIcon();

    PromotionStore& store_;
    LanguageStore& languages_;
    PromotionItem item_;
    QString placement_;
    QString shownImage_;
    QString shownSymbol_;
    QLabel* icon_;
    WrappingLabel* title_;
    QLabel* badge_;
    ClampedText* desc_;
    QPushButton* learnMore_;
    QToolButton* dismiss_;
};

// The cards of the promotions the user has not dismissed, in the store's order.
class PromotionCardView : public QWidget {
    Q_OBJECT
public:
    PromotionCardView(PromotionStore& store, LanguageStore& languages, const QString& placement,
                      QWidget* parent = nullptr);

    QList<PromotionCard*> cards() const;

private:
    void sync();

    PromotionStore& store_;
    LanguageStore& languages_;
    QString placement_;
    QVBoxLayout* layout_;
    QHash<QString, QPointer<PromotionCard>> cards_;
};

}  // namespace tarnwick
