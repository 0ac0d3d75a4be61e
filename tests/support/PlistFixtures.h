#pragma once
#include <QByteArray>
#include <QString>

namespace tarnwick::test {

// An XML property list whose root dictionary holds `body` (keys and values as XML text).
QByteArray xmlDictPlist(const QString& body);
// The same list in the binary format, as libplist writes it.
QByteArray binaryFromXmlPlist(const QByteArray& xml);

// Property lists built to hurt a parser that trusts their structure.

// XML: `depth` arrays nested inside each other under a dictionary key, as a launch item or Info.plist
// would hold them (depth 200000 is about 3 MB).
QByteArray deeplyNestedXmlPlist(int depth);

// Binary: `depth` arrays, each holding the next one; the innermost is empty.
QByteArray deeplyNestedBinaryPlist(int depth);

// Binary: `arrays` arrays, each referring twice to the next, so the graph unfolds into 2^(arrays-1)
// leaves from a few bytes (30 arrays make 164 bytes).
QByteArray doublingBinaryPlist(int arrays = 30);

// Binary: one array holding `references` references to a single string.
QByteArray wideBinaryPlist(qint64 references);

// XML: strings of `referencesPerString` entity references ("&amp;"), each after `plainPerString` bytes of
// plain text, repeated until the list is about `bytes` long. One string filling the list is what makes a
// parser that moves the rest of a text at each reference take time quadratic in the file.
QByteArray entityHeavyXmlPlist(qint64 bytes, int referencesPerString = 0, int plainPerString = 0);

// XML: `keys` distinct keys in dictionaries of at most `keysPerDictionary` keys each, inside one array.
QByteArray manyKeysXmlPlist(int keys, int keysPerDictionary);

}  // namespace tarnwick::test
