/*
 * Decides whether an item's name belongs to an app, and whether an identifier or only a name says
 * so. targetsOf prepares the comparison lists from the app's record, and the three matchers use
 * them for ordinary items, group containers and diagnostic reports. Each matcher tries identifiers
 * before names, so an item that fits both gets the stronger answer. Ordinary items and group
 * containers can also match in a reduced form of letters and digits, compared cheaply first and
 * with full Unicode rules only where needed.
 */
#include "uninstaller/FootprintNames.h"

#include "rules/AppCacheDetector.h"
#include "uninstaller/AppFootprint.h"

#include <algorithm>

namespace tarnwick::footprint_names {

// The extern declaration in the header gives this constant external linkage; a namespace-level
// const would otherwise stay local to this source file.
const QString vellumfoldID = QStringLiteral("com.vellumfold.app");

QString withoutExtension(const QString& name)
{
    // Only the last extension goes: "a.tar.gz" becomes "a.tar". A dot at position 0 does not
    // count, so ".profile" stays whole.
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.left(dot) : name;
}

namespace {

bool isTeamPrefix(QStringView text)
{
    return text.size() == AppFootprint::teamPrefixLength && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
           });
}

// needsFullForm means undecided, not unequal: the caller has to compare again with the Unicode
// form.
enum class Reduced { equal, differs, needsFullForm };

// Whether the name, lower-cased and reduced to its letters and digits, is `target`, compared as it
// reduces: every child of every location passes here and almost none matches. Up to its first
// non-ASCII character a name reduces the same either way, so only a name still equal there needs the
// full Unicode form.
Reduced reducesTo(const QString& name, const QString& target)
{
    // Index of the next target character to be met; skipped characters do not move it. "My App-2"
    // against "myapp2" passes over the space and the hyphen and ends at 6, the target's size, so
    // it is equal.
    qsizetype at = 0;
    for (const QChar c : name) {
        char16_t u = c.unicode();
        if (u >= 0x80)
            return Reduced::needsFullForm;
        if (u >= 'A' && u <= 'Z')
            u += 'a' - 'A';
        else if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')))
            continue;
        // The end of the target is tested first, so target[at] is not read beyond it when the name
        // is longer.
        if (at == target.size() || target[at] != QChar(u))
            return Reduced::differs;
        ++at;
    }
    // A name that runs out early is no match: "fire" against "firefox" stops at 4 of 7.
    return at == target.size() ? Reduced::equal : Reduced::differs;
}

bool normalizedMatch(const QString& name, const AppInventory::AppRecord& app, const Targets& targets)
{
    bool fullForm = false;
    for (const QString& target : targets.normalized) {
        const Reduced reduced = reducesTo(name, target);
        if (reduced == Reduced::equal)
            return true;
        fullForm = fullForm || reduced == Reduced::needsFullForm;
    }
    if (!fullForm)
        return false;
    // Done at most once per name, against the record's whole set and not per target. That set also
    // holds names targetsOf left out as too short, so the length has to be tested again.
    const QString reduced = AppCacheDetector::alphanumericsOnly(name.toLower());
    return reduced.size() >= AppFootprint::shortestNormalizedName && app.normalizedNames.contains(reduced);
}

}  // namespace

// An identifier of one component ("com") names only itself: it must not claim every "com.*" item.
bool equalsOrDotted(const QString& name, const QString& identifier)
{
    if (identifier.isEmpty())
        return false;
    if (!identifier.contains(u'.'))
        return name == identifier;
    // "com.acme.notes" takes "com.acme.notes.helper" but not "com.acme.notesplus". Equal size is
    // tested before the index, which would otherwise lie past the end.
    return name.startsWith(identifier) && (name.size() == identifier.size() || name[identifier.size()] == u'.');
}

Targets targetsOf(const AppInventory::AppRecord& app)
{
    Targets targets;
    targets.identifiers = AppFootprint::identifiers(app);
    for (const QString& name : app.normalizedNames)
        if (name.size() >= AppFootprint::shortestNormalizedName)
            targets.normalized << name;
    const auto lowered = [](const QStringList& raw) {
        QStringList out;
        // An empty candidate is a prefix of everything and would claim any report whose name
        // begins with "_" or "-".
        for (const QString& name : raw)
            if (!name.isEmpty())
                out << name.toLower();
        return out;
    };
    targets.reportIdentifiers = lowered(targets.identifiers);
    QStringList names = app.rawNames;
    if (app.bundleID == vellumfoldID)
        names << QStringLiteral("Vellumfold") << QStringLiteral("Ombrelay") << QStringLiteral("VellumfoldExtension")
              << QStringLiteral("vellumfold-helper");
    targets.reportNames = lowered(names);
    return targets;
}

Match generalMatch(const QString& name, const AppInventory::AppRecord& app, const Targets& targets)
{
    for (const QString& identifier : targets.identifiers)
        if (equalsOrDotted(name, identifier))
            return Match::byIdentifier;
    // Exact and case-sensitive; other spellings are left to the reduced comparison at the end.
    if (app.rawNames.contains(name))
        return Match::byName;
    if (app.bundleID == vellumfoldID && (name == QLatin1String("Vellumfold") || name == QLatin1String("Ombrelay")))
        return Match::byName;
    return normalizedMatch(name, app, targets) ? Match::byName : Match::none;
}

Match groupContainerMatch(const QString& name, const AppInventory::AppRecord& app, const Targets& targets)
{
    const bool vellumfold = app.bundleID == vellumfoldID;
    if (vellumfold && name == QLatin1String("group.com.vellumfold.shared"))
        return Match::byIdentifier;
    // Peels off "group." and then a team prefix with its dot. "group.com.acme.notes" leaves
    // "com.acme.notes": its "com" is lower-case and so cannot be a team prefix.
    QString candidate = name.startsWith(QLatin1String("group.")) ? name.mid(6) : name;
    const qsizetype dot = candidate.indexOf(u'.');
    if (dot > 0 && isTeamPrefix(QStringView(candidate).left(dot)))
        candidate = candidate.mid(dot + 1);
    // Only the bundle identifier is compared here, not the full identifier list that generalMatch
    // goes through.
    if (equalsOrDotted(candidate, app.bundleID))
        return Match::byIdentifier;
    if (vellumfold && equalsOrDotted(candidate, QStringLiteral("com.ombrelay.app")))
        return Match::byIdentifier;
    return normalizedMatch(candidate, app, targets) ? Match::byName : Match::none;
}

Match diagnosticReportMatch(const QString& name, const Targets& targets)
{
    // Every report of every app passes here: one lower-cased copy of the name and no other.
    const QString stem = withoutExtension(name).toLower();
    const auto fits = [&](const QString& candidate) {
        // The candidate must end the stem or be followed by a separator: "notes" fits "notes_1"
        // and "notes-1" but not "notesplus-1".
        return stem.startsWith(candidate) &&
               (stem.size() == candidate.size() || stem[candidate.size()] == u'_' || stem[candidate.size()] == u'-');
    };
    if (std::any_of(targets.reportIdentifiers.begin(), targets.reportIdentifiers.end(), fits))
        return Match::byIdentifier;
    return std::any_of(targets.reportNames.begin(), targets.reportNames.end(), fits) ? Match::byName : Match::none;
}

}  // namespace tarnwick::footprint_names
