#pragma once
#include <QAbstractListModel>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>

class QLabel;
class QListView;
class QToolButton;
class QVBoxLayout;

namespace tarnwick {

class CleanupStore;
class FolderWatch;
class LanguageStore;
class Launcher;
class PromotionCardView;
class PromotionStore;
class Spinner;
class StyledButton;

// The failed paths of a clean, sorted by path, each shown as its display path and its reason.
class DoneFailureModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { pathRole = Qt::UserRole + 1, reasonRole, objectNameRole };

    explicit DoneFailureModel(QObject* parent = nullptr);
    // `displayPath` shortens a raw path for showing; rows follow the raw paths' plain string order.
    void setFailures(const QHash<QString, QString>& failures,
                     const std::function<QString(const QString&)>& displayPath);
    const QStringList& rawPaths() const { return raw_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QStringList raw_;
    QList<std::pair<QString, QString>> rows_;  // shown path, shown reason
};

// Draws a failure as its path in a fixed-pitch font over its reason, both wrapped wherever needed.
class DoneFailureDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int rowSpacing = 12;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Height of a row's texts at `width`.
    static int rowHeight(const QString& path, const QString& reason, int width);
};

// What the view uses besides the store; none means the shared one.
struct DoneDependencies {
    LanguageStore* languages = nullptr;    // none: the shared store
    PromotionStore* promotions = nullptr;  // none: no promotion card
    Launcher* launcher = nullptr;          // none: the desktop's
};

// The main window in the done phase: the outcome, what was cleaned and what the volume gained, the Trash
// still holding the space and a way to empty it, the failures, and the ways back.
class DoneView : public QWidget {
    Q_OBJECT
public:
    using Dependencies = DoneDependencies;

    explicit DoneView(CleanupStore& store, Dependencies dependencies = {}, QWidget* parent = nullptr);
    ~DoneView() override;

    // Category titles and cleaned bytes, in category order, for the categories that cleaned something.
    static QList<std::pair<QString, qint64>> categoryBreakdown(const CleanupStore& store);

    bool showFailures() const { return showFailures_; }
    bool confirmEmptyTrash() const { return confirmation_ != nullptr; }
    QMessageBox* confirmation() const { return confirmation_; }
    const DoneFailureModel& failures() const { return *failures_; }

    void openTrash();

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The parts of the screen, top to bottom, each added to the centred column.
    void buildOutcome(QWidget* content, QVBoxLayout* column);
    void buildFigures(QWidget* content, QVBoxLayout* column);
    void buildTrashArea(QWidget* content, QVBoxLayout* column);
    void buildFailureArea(QWidget* content, QVBoxLayout* column);
    void buildButtons(QWidget* content, QVBoxLayout* column);
    void buildPromotions(QWidget* content, QVBoxLayout* column);
    // What the screen shows again when the store or the language changes.
    void watchChanges();
    void render();
    void renderOutcome();
    void renderFigures();
    void renderTrash();
    void loadFailures();
    void renderFailures();
    void askToEmptyTrash();
    void fitFailureList(int listWidth);
    void copyFailures();
    LanguageStore& languages() const;

    CleanupStore& store_;
    Dependencies deps_;
    bool showFailures_ = true;
    QPointer<QMessageBox> confirmation_;
    DoneFailureModel* failures_;
    QHash<QString, QString> shownFailures_;

    QLabel* symbol_;
    QLabel* title_;
    QLabel* subtitle_;
    QWidget* cancelled_;
    QLabel* cancelledIcon_;
    QLabel* cancelledText_;
    QLabel* amount_;
    QLabel* trashed_;
    QLabel* realReclaimed_;
    QLabel* space_;
    QWidget* purgeable_;
    QLabel* purgeableIcon_;
    QLabel* purgeableText_;
    QLabel* categories_;
    QLabel* totalCleaned_;
    QWidget* trashArea_;
    QLabel* trashHint_;
    StyledButton* emptyTrash_;
    Spinner* emptying_;
    QLabel* trashEmptied_;
    QWidget* failureArea_;
    QLabel* trashProblems_;  // what kept a Trash from being used, said once above the files it kept back
    QToolButton* failureToggle_;
    QListView* failureList_;
    StyledButton* reviewFailures_;
    StyledButton* openTrash_;
    StyledButton* backHome_;
    QWidget* promotionsHolder_ = nullptr;
    std::unique_ptr<FolderWatch> trashWatch_;  // the Trash folders this clean used, while something of it waits there
};

}  // namespace tarnwick
