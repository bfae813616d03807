// Prints one line per frame the MAVLink reader accepts from a log: the
// message id and the record's member bytes in hex (the payload at its full
// length). compare_pymavlink.py compares this with pymavlink's reading.
// The file is read to its end, as a byte source is: a frame still in
// progress there is abandoned.
//
// usage: quillmere_mavlink_frames DIALECT FILE
#include <cstdio>
#include <memory>

#include "packets/readers.h"

namespace {

void printRecords(Brackwater::mavLinkReader& reader) {
    while (reader.numAvailable() > 0) {
        std::unique_ptr<introspect::Struct> r(reader.getPacket());
        std::printf("%d ", r->getType());
        for (introspect::abstractStructMember* m : *r) {
            const size_t bytes = m->getNumElements() * static_cast<size_t>(cTypeSize[m->getTypeAsEnum()]);
            const auto* p = static_cast<const unsigned char*>(m->getInnerPointer());
            for (size_t i = 0; i < bytes; ++i) std::printf("%02x", p[i]);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIALECT FILE\n", argv[0]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[2], "rb");
    if (f == nullptr) {
        std::perror(argv[2]);
        return 2;
    }
    Brackwater::mavLinkReader reader(argv[1]);
    unsigned char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        reader.parseBuffer(chunk, n);
        printRecords(reader);
    }
    reader.endOfInput();
    printRecords(reader);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? 1 : 0;
}
