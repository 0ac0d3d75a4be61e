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
class LineLimitedLabel;
class PromotionStore;
class WrappingLabel;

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
    LineLimitedLabel* desc_;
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
