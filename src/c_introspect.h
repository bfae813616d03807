// Owned, immutable records deep-copied from a cStruct view, and their JSON text.
#ifndef QUILLMERE_C_INTROSPECT_H
#define QUILLMERE_C_INTROSPECT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "table.h"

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

// One typed member. T fixes the element width and signedness; typeEnum keeps
// the descriptor's exact value (several cType values share one T).
template <typename T>
class structMember final : public abstractStructMember {
public:
    using element_type = typename memberStorage<T>::type;

    explicit structMember(const cMember& m);
    ~structMember() override;
    structMember(const structMember&) = delete;
    structMember& operator=(const structMember&) = delete;

    std::string to_json() override;
    std::string& getName() override { return name; }
    size_t getNumElements() override { return count; }
    cType getTypeAsEnum() override { return typeEnum; }
    void* getInnerPointer() override { return elements; }

private:
    // Values of up to this many bytes (every scalar, short texts) are kept in
    // the member itself, so most members cost one allocation instead of two:
    // allocation is most of the cost of building a record.
    static constexpr size_t inlineBytes = 16;
    bool elementsInline() const {
        return elements == reinterpret_cast<const element_type*>(inlineElements);
    }

    std::string name;
    element_type* elements;  // inlineElements, or an owned array
    size_t count;
    cType typeEnum;
    alignas(element_type) unsigned char inlineElements[inlineBytes];
};

// The fourteen member classes, built once in c_introspect.cpp.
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
    // Throws const char* "tried to instantiate empty template!" for a NONE
    // field and std::bad_alloc / std::bad_array_new_length on allocation
    // failure; whatever was built is released first.
    explicit Struct(const cStruct* s);
    ~Struct() override;
    Struct(const Struct&) = delete;
    Struct& operator=(const Struct&) = delete;

    std::string to_json() override;

    int getNumChildren() { return static_cast<int>(elements.size()); }
    int getType() { return mavType; }
    std::string& getName() { return name; }
    std::vector<abstractStructMember*>::iterator begin() { return elements.begin(); }
    std::vector<abstractStructMember*>::iterator end() { return elements.end(); }
    std::vector<abstractStructMember*>& innerVector() { return elements; }

private:
    std::string name;
    std::vector<abstractStructMember*> elements;
    int mavType;
};

}  // namespace introspect

#endif
