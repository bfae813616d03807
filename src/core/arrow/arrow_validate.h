// Full validation of exported Arrow data: what Arrow's own full validation
// checks, for the types the export makes, held against the batch the data
// was exported from (Arrow's C structs carry no buffer sizes; the batch's
// buffers give them).
#ifndef QUILLMERE_ARROW_VALIDATE_H
#define QUILLMERE_ARROW_VALIDATE_H

#include <string>

#include "arrow/arrow_c.h"
#include "tables/table_layout.h"

namespace Brackwater {

// Checks `array`, a struct array exported from `batch` under `schema`: the
// shape (lengths, buffer and child counts, formats and names against the
// batch's layout, no nulls, zero offsets); each buffer is the batch's own and
// holds exactly the rows' values; text offsets start at 0, never decrease
// and end at the size of the characters, and every value is well-formed
// UTF-8; a fixed-size list's items number rows times the list size.
// Returns "" when all hold, else the first fault found, naming the column.
std::string validateExport(const ArrowSchema& schema, const ArrowArray& array, const columnBatch& batch);

}  // namespace Brackwater

#endif
