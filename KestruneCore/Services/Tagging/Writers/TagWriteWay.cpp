/*
 * Picks how a tag write changes the file: missing new bytes decide first, then the lengths, and
 * only then which side differs.
 */
#include "KestruneCore/Services/Tagging/Writers/TagWriteWay.h"

namespace KestruneCore {

bool keepsLengths(const TagWriteLayout& l) {
    return l.newPrefixLength == l.prefixLength &&
           (!l.newSuffixLength || *l.newSuffixLength == l.suffixLength);
}

TagWriteWay chooseTagWriteWay(const TagWriteLayout& l) {
    if (!l.newPrefixLength)
        return TagWriteWay::byCodec;
    if (!keepsLengths(l))
        return TagWriteWay::newFile;
    const bool suffixChanges = l.newSuffixLength && !l.suffixUnchanged;
    // An unchanged prefix lands here too when the suffix does not change either.
    if (!suffixChanges)
        return TagWriteWay::prefixInPlace;
    return l.prefixUnchanged ? TagWriteWay::suffixInPlace : TagWriteWay::newFile;
}

} // namespace KestruneCore
