#pragma once
#include "core/LanguageStore.h"

#include <QString>

#include <optional>

namespace tarnwick {

// Words that come from outside the tables: the system's error descriptions, the helper's replies, a tool's
// output. Shown to the user they speak the interface language: ours where we know what they mean, else
// wrapped in a sentence of that language. Texts that are the table's own stay as they are.
namespace OutsideWords {

// The user's text for `words` that a failure carries.
QString said(const QString& words, const LanguageStore::Table& texts);
// The same, where `words` may also be a text of another of the store's tables (recorded in another language).
QString said(const QString& words, const LanguageStore& languages);
// Our text for `words` where we know what they mean; none otherwise (they are then best shown as they are).
std::optional<QString> known(const QString& words, const LanguageStore::Table& texts);
// The user's text for an errno.
QString errorText(int error, const LanguageStore::Table& texts);

}  // namespace OutsideWords
}  // namespace tarnwick
