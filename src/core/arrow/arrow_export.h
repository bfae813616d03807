// The Arrow export: tables handed out through the Arrow C data and stream
// interfaces without a copy of their values.
#ifndef QUILLMERE_ARROW_EXPORT_H
#define QUILLMERE_ARROW_EXPORT_H

#include <memory>

#include "arrow/arrow_c.h"
#include "tables/table_layout.h"

namespace Brackwater {

// The schema of a table (a struct of its columns, with their metadata); one
// batch as a struct array whose buffers are the batch's own (it stays alive
// until the consumer releases the array); and a stream of a table's batches.
void exportSchema(const tableData& table, ArrowSchema* out);
void exportBatch(const std::shared_ptr<const columnBatch>& batch, ArrowArray* out);
void exportStream(const std::shared_ptr<const tableData>& table, ArrowArrayStream* out);

}  // namespace Brackwater

#endif
