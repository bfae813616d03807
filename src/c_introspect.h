// Owned, immutable records deep-copied from a cStruct view, and their JSON text.
#ifndef QUILLMERE_C_INTROSPECT_H
#define QUILLMERE_C_INTROSPECT_H

#include <cstddef>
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

// One typed member. T fixes the element width and signedness; typeEnum keeps
// the descriptor's exact value (several cType values share one T).
template <typename T>
class structMember final : public abstractStructMember {
public:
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
    std::string name;
    T* elements;
    size_t count;
    cType typeEnum;
};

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
