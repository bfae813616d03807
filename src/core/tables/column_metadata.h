// Column metadata: what a column's Arrow field metadata says of its values
// (their unit, and the multiplier that makes a raw value physical), encoded
// as Arrow encodes field metadata.
#ifndef QUILLMERE_COLUMN_METADATA_H
#define QUILLMERE_COLUMN_METADATA_H

#include <string>
#include <utility>
#include <vector>

namespace Brackwater {

// Arrow's metadata encoding of key/value pairs: an int32 pair count, then
// each key and value as an int32 length and its bytes (native byte order);
// empty for no pairs.
std::string encodeMetadata(const std::vector<std::pair<std::string, std::string>>& pairs);

// The shortest decimal text that reads back as `v` exactly.
std::string shortestDecimal(double v);

}  // namespace Brackwater

#endif
