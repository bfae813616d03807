/*
 * Hands a table to an Arrow consumer as C structs whose pointers lead into heap nodes, one node
 * behind each exported schema or array. Schema nodes own copies of the strings, while array nodes
 * share ownership of the batch, so values are passed by pointer and not copied. A stream holds the
 * table and produces its schema and then one struct array per batch, through the same functions
 * that export them singly. Each struct's release callback frees its node, after the children still
 * held there.
 */
#include "arrow/arrow_export.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace Brackwater {

namespace {

// Backs one ArrowSchema: its strings and child structs must stay put until release, because the
// exported struct points straight into them.
struct schemaNode {
    std::string format, name, metadata;
    std::vector<ArrowSchema*> childPointers;
    std::vector<ArrowSchema> children;
};

// Children go first because their structs live inside this node's vector. A child whose release is
// already null is skipped, and clearing release at the end makes a second call harmless.
void releaseSchema(ArrowSchema* s) {
    if (s == nullptr || s->release == nullptr) return;
    for (int64_t i = 0; i < s->n_children; ++i)
        if (s->children[i]->release != nullptr) s->children[i]->release(s->children[i]);
    delete static_cast<schemaNode*>(s->private_data);
    s->release = nullptr;
}

// Takes ownership of node through private_data. Nothing here throws, so callers can give up their
// unique_ptr in the call itself without risking a leak.
void fillSchema(ArrowSchema* out, schemaNode* node, size_t children) {
    out->format = node->format.c_str();
    out->name = node->name.c_str();
    // Arrow metadata is binary with length prefixes and may contain zero bytes, so it is passed as
    // raw data. Null means there is none.
    out->metadata = node->metadata.empty() ? nullptr : node->metadata.data();
    // Declared nullable, as Arrow's types are by default, so tables join and
    // concatenate with others; no value is ever null.
    out->flags = ARROW_FLAG_NULLABLE;
    out->n_children = static_cast<int64_t>(children);
    out->children = children ? node->childPointers.data() : nullptr;
    out->dictionary = nullptr;
    out->release = releaseSchema;
    out->private_data = node;
}

// A leaf schema (no children) for a column or a list's items.
void leafSchema(ArrowSchema* out, const std::string& format, const std::string& name, const std::string& metadata) {
    std::unique_ptr<schemaNode> node(new schemaNode());
    node->format = format;
    node->name = name;
    node->metadata = metadata;
    fillSchema(out, node.release(), 0);
}

void columnSchema(ArrowSchema* out, const columnLayout& c, const std::string& metadata) {
    if (c.storage != columnLayout::kind::list) {
        leafSchema(out, c.format, c.name, metadata);
        return;
    }
    std::unique_ptr<schemaNode> node(new schemaNode());
    node->format = c.format;
    node->name = c.name;
    node->metadata = metadata;
    // Size the vector before taking the address of its element; a later resize could move the
    // children and leave childPointers dangling.
    node->children.resize(1);
    node->childPointers.push_back(&node->children[0]);
    leafSchema(&node->children[0], c.itemFormat, "item", std::string());
    fillSchema(out, node.release(), 1);
}

// Backs one ArrowArray. Each node has its own share of the batch, so a child that a consumer moved
// out stays valid after its parent is released.
struct arrayNode {
    std::shared_ptr<const columnBatch> keep;  // the memory the buffers point into
    // Slot 0 is the validity bitmap and stays null, which Arrow allows when the null count is 0.
    const void* buffers[3] = {nullptr, nullptr, nullptr};
    std::vector<ArrowArray*> childPointers;
    std::vector<ArrowArray> children;
};

void releaseArray(ArrowArray* a) {
    if (a == nullptr || a->release == nullptr) return;
    for (int64_t i = 0; i < a->n_children; ++i)
        if (a->children[i]->release != nullptr) a->children[i]->release(a->children[i]);
    delete static_cast<arrayNode*>(a->private_data);
    a->release = nullptr;
}

void fillArray(ArrowArray* out, arrayNode* node, int64_t length, int64_t buffers, size_t children) {
    out->length = length;
    out->null_count = 0;
    out->offset = 0;
    out->n_buffers = buffers;
    out->n_children = static_cast<int64_t>(children);
    out->buffers = node->buffers;
    out->children = children ? node->childPointers.data() : nullptr;
    out->dictionary = nullptr;
    out->release = releaseArray;
    out->private_data = node;
}

// Arrow wants a non-null data buffer even for no rows.
const uint8_t kEmpty[8] = {0};
const void* orEmpty(const uint8_t* p) { return p != nullptr ? p : kEmpty; }

void columnArray(ArrowArray* out, const std::shared_ptr<const columnBatch>& batch, size_t i) {
    const columnLayout& c = batch->layout->columns[i];
    std::unique_ptr<arrayNode> node(new arrayNode());
    node->keep = batch;
    // The buffer count passed on follows Arrow's layouts and includes the validity slot: numbers
    // have 2, text has 3 (offsets, then characters), and a fixed-size list has 1, with its values
    // in the child.
    switch (c.storage) {
        case columnLayout::kind::fixed:
        case columnLayout::kind::scaled:
            node->buffers[1] = orEmpty(batch->values[i].data());
            fillArray(out, node.release(), batch->rows, 2, 0);
            return;
        case columnLayout::kind::text:
            node->buffers[1] = orEmpty(batch->offsets[i].data());
            node->buffers[2] = orEmpty(batch->values[i].data());
            fillArray(out, node.release(), batch->rows, 3, 0);
            return;
        case columnLayout::kind::list: {
            std::unique_ptr<arrayNode> items(new arrayNode());
            items->keep = batch;
            items->buffers[1] = orEmpty(batch->values[i].data());
            node->children.resize(1);
            node->childPointers.push_back(&node->children[0]);
            // The child's length counts items, not rows: 10 rows of 4 elements give 40. The parent
            // is filled afterwards, and no step between the two can throw, so the filled child is
            // never stranded.
            fillArray(&node->children[0], items.release(), batch->rows * c.elements, 2, 0);
            fillArray(out, node.release(), batch->rows, 1, 1);
            return;
        }
    }
}

struct streamState {
    std::shared_ptr<const tableData> table;
    size_t next = 0;
    std::string error;
};

// The callbacks refuse a stream that was already released (its state is
// gone), as the stream interface asks: EINVAL, or no error text.
bool released(const ArrowArrayStream* s) { return s == nullptr || s->release == nullptr; }

int streamSchema(ArrowArrayStream* s, ArrowSchema* out) {
    if (released(s)) return EINVAL;
    auto* st = static_cast<streamState*>(s->private_data);
    // Exceptions must not cross the C interface, so they become an error code here and their text
    // is kept for get_last_error.
    try {
        exportSchema(*st->table, out);
        return 0;
    } catch (const std::exception& e) {
        st->error = e.what();
        return ENOMEM;
    }
}

int streamNext(ArrowArrayStream* s, ArrowArray* out) {
    if (released(s)) return EINVAL;
    auto* st = static_cast<streamState*>(s->private_data);
    try {
        if (st->next >= st->table->batches.size()) {
            out->release = nullptr;  // the end of the stream
            return 0;
        }
        exportBatch(st->table->batches[st->next], out);
        // Advances only after a successful export, so a call that failed tries the same batch
        // again.
        ++st->next;
        return 0;
    } catch (const std::exception& e) {
        st->error = e.what();
        return ENOMEM;
    }
}

const char* streamError(ArrowArrayStream* s) {
    if (released(s)) return nullptr;
    auto* st = static_cast<streamState*>(s->private_data);
    // The text belongs to the stream state, so the pointer holds only until a later failure
    // replaces it or the stream is released.
    return st->error.empty() ? nullptr : st->error.c_str();
}

void streamRelease(ArrowArrayStream* s) {
    if (s == nullptr || s->release == nullptr) return;
    delete static_cast<streamState*>(s->private_data);
    s->private_data = nullptr;
    s->release = nullptr;
}

}  // namespace

void exportSchema(const tableData& table, ArrowSchema* out) {
    const tableLayout& layout = *table.layout;
    std::unique_ptr<schemaNode> node(new schemaNode());
    node->format = "+s";
    node->name = "";
    const size_t n = layout.columns.size();
    node->children.resize(n);
    for (size_t i = 0; i < n; ++i) node->childPointers.push_back(&node->children[i]);
    // Counts the children that are completely filled. ArrowSchema has no destructor, so on an
    // exception these must be released by hand before the node goes; the one that threw has freed
    // its own node and was never filled.
    size_t made = 0;
    try {
        for (; made < n; ++made)
            columnSchema(&node->children[made], layout.columns[made],
                         made < table.metadata.size() ? table.metadata[made] : std::string());
    } catch (...) {
        for (size_t i = 0; i < made; ++i) releaseSchema(&node->children[i]);
        throw;
    }
    fillSchema(out, node.release(), n);
}

void exportBatch(const std::shared_ptr<const columnBatch>& batch, ArrowArray* out) {
    std::unique_ptr<arrayNode> node(new arrayNode());
    node->keep = batch;
    const size_t n = batch->layout->columns.size();
    node->children.resize(n);
    for (size_t i = 0; i < n; ++i) node->childPointers.push_back(&node->children[i]);
    size_t made = 0;
    try {
        for (; made < n; ++made) columnArray(&node->children[made], batch, made);
    } catch (...) {
        for (size_t i = 0; i < made; ++i) releaseArray(&node->children[i]);
        throw;
    }
    // The batch itself is a struct array: its one buffer is the null validity slot, and the
    // columns are its children.
    fillArray(out, node.release(), batch->rows, 1, n);
}

// Overwrites out without releasing anything it held before. The state shares the table, so the
// caller may drop its own reference while the stream is in use.
void exportStream(const std::shared_ptr<const tableData>& table, ArrowArrayStream* out) {
    std::unique_ptr<streamState> st(new streamState());
    st->table = table;
    out->get_schema = streamSchema;
    out->get_next = streamNext;
    out->get_last_error = streamError;
    out->release = streamRelease;
    out->private_data = st.release();
}

}  // namespace Brackwater

