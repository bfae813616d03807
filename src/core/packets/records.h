// Owned, immutable records of one packet each, and their JSON text: built
// from a cStruct view (a deep copy) or from a packet type's decode plan and
// the packet's bytes.
#ifndef QUILLMERE_C_INTROSPECT_H
#define QUILLMERE_C_INTROSPECT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "packets/table.h"

namespace Brackwater {
struct decodePlan;
}

namespace introspect {

class abstractToJson {
public:
    virtual std::string to_json() = 0;
    virtual ~abstractToJson() = default;
};

class abstractStructMember : public abstractToJson {
public:
    std::string to_json() override = 0;
    ~abstractStructMember() override = default;
    virtual std::string& getName() = 0;
    virtual size_t getNumElements() = 0;
    virtual cType getTypeAsEnum() = 0;
    virtual void* getInnerPointer() = 0;
};

// How the elements of structMember<T> are stored. LONG and UNSIGNED_LONG keep
// 32-bit elements even where long is 64 bits, and BOOL keeps the raw byte,
// since a log may hold any value there and a bool holding 2 is not a bool.
template <typename T> struct memberStorage { using type = T; };
template <> struct memberStorage<bool> { using type = unsigned char; };
template <> struct memberStorage<long> { using type = int32_t; };
template <> struct memberStorage<unsigned long> { using type = uint32_t; };

struct memberMaker;  // places members in a record's storage (records.cpp)

// One typed member. T fixes the element width and signedness; typeEnum keeps
// the descriptor's exact value (several cType values share one T).
//
// Members are made only by a record, inside storage the record owns: a single
// element is kept in the member, an array in the record's storage, and the
// name is a string of the record's (for a record built from a decode plan, the
// plan's, which the record keeps alive). A member owns nothing and its
// destructor does nothing; its record releases the storage whole without
// running it, so a member must never come to hold anything to release.
template <typename T>
class structMember final : public abstractStructMember {
public:
    using element_type = typename memberStorage<T>::type;

    ~structMember() override = default;
    structMember(const structMember&) = delete;
    structMember& operator=(const structMember&) = delete;

    std::string to_json() override;
    std::string& getName() override { return *name; }
    size_t getNumElements() override { return count; }
    cType getTypeAsEnum() override { return typeEnum; }
    void* getInnerPointer() override { return elements; }

private:
    friend struct memberMaker;
    // Over elements the record has placed in its storage.
    structMember(std::string* name_, element_type* elements_, uint32_t count_, cType typeEnum_) noexcept
        : name(name_), elements(elements_), count(count_), typeEnum(typeEnum_) {}
    // One element, copied from `from` into the member itself.
    structMember(std::string* name_, const void* from, cType typeEnum_) noexcept
        : name(name_), elements(reinterpret_cast<element_type*>(single)), count(1), typeEnum(typeEnum_) {
        std::memcpy(single, from, sizeof(element_type));
    }

    std::string* name;
    element_type* elements;  // count elements, never null: `single` or the record's storage
    uint32_t count;          // a record holds at most INT32_MAX elements in a member
    cType typeEnum;
    alignas(8) unsigned char single[8];
};

// The fourteen member classes, built once in records.cpp.
extern template class structMember<bool>;
extern template class structMember<char>;
extern template class structMember<signed char>;
extern template class structMember<unsigned char>;
extern template class structMember<short>;
extern template class structMember<unsigned short>;
extern template class structMember<int>;
extern template class structMember<unsigned int>;
extern template class structMember<long>;
extern template class structMember<unsigned long>;
extern template class structMember<long long>;
extern template class structMember<unsigned long long>;
extern template class structMember<float>;
extern template class structMember<double>;

class Struct : public abstractToJson {
public:
    // Deep copy: afterwards nothing refers to the descriptor or its storage.
    // Names, members and values share one allocation, the member list takes
    // another, and a name too long to be kept inside its string one more.
    // Throws const char* "tried to instantiate empty template!" for a NONE
    // field and std::bad_alloc / std::bad_array_new_length on allocation
    // failure; whatever was built is released first.
    explicit Struct(const cStruct* s);

    // The record of one packet: `bytes` holds plan->extent bytes laid out as
    // the plan reads them. The record, its members and their values take one
    // allocation and the member list another. Values are copied; the record
    // and member names are the plan's own strings, shared by every record of
    // the plan, which each record keeps alive (a record outlives a replaced
    // DataFlash format). Callers only read those names: writing through
    // getName() would change them for every record of the plan. Throws as the
    // constructor above; nothing is left allocated. Release with delete.
    static Struct* fromPlan(std::shared_ptr<const Brackwater::decodePlan> plan, const uint8_t* bytes);

    ~Struct() override;
    Struct(const Struct&) = delete;
    Struct& operator=(const Struct&) = delete;

    // A record from fromPlan sits at the start of a block larger than a
    // Struct, so every record is returned to the heap unsized; one made with
    // new takes its memory the same way.
    static void* operator new(std::size_t n) { return ::operator new(n); }
    static void operator delete(void* p) noexcept { ::operator delete(p); }

    std::string to_json() override;

    int getNumChildren() { return static_cast<int>(elements.size()); }
    int getType() { return mavType; }
    std::string& getName() { return *name; }
    std::vector<abstractStructMember*>::iterator begin() { return elements.begin(); }
    std::vector<abstractStructMember*>::iterator end() { return elements.end(); }
    std::vector<abstractStructMember*>& innerVector() { return elements; }

private:
    struct planTag {};
    Struct(planTag, std::shared_ptr<const Brackwater::decodePlan>&& plan_, const uint8_t* bytes, size_t kept,
           unsigned char* slots, unsigned char* values);
    void releaseStorage() noexcept;

    std::shared_ptr<const Brackwater::decodePlan> plan;  // owner of the names; null for a copied descriptor
    std::string* name;
    std::vector<abstractStructMember*> elements;
    // A copied descriptor's names, members and values, allocated apart from
    // the record (which may live anywhere); null for a record from a plan,
    // whose members follow it in its own block.
    unsigned char* storage;
    size_t ownedNames;  // strings constructed at the start of storage
    int mavType;
};

}  // namespace introspect

#endif
