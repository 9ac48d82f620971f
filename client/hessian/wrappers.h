#pragma once
// The values of Hessian calls and replies. Each is created on the heap and handled
// through its root class; the writer dispatches on the type name each carries.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hessian::wrappers {

class Object {
public:
    Object() : type_("Object") {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const std::string& GetType() const { return type_; }

protected:
    explicit Object(std::string type) : type_(std::move(type)) {}

private:
    std::string type_;
};

class Null : public Object {
public:
    Null() : Object("Null") {}

protected:
    explicit Null(std::string type) : Object(std::move(type)) {}
};

// A reference read from a reply; the reference number is not kept.
class Ref : public Null {
public:
    Ref() : Null("Ref") {}
};

class Boolean : public Object {
public:
    explicit Boolean(bool value) : Object("Boolean"), value_(value) {}
    bool GetValue() const { return value_; }

private:
    bool value_;
};

class Integer : public Object {
public:
    explicit Integer(int32_t value) : Object("Integer"), value_(value) {}
    int32_t GetValue() const { return value_; }

private:
    int32_t value_;
};

class Long : public Object {
public:
    explicit Long(int64_t value) : Object("Long"), value_(value) {}
    int64_t GetValue() const { return value_; }

protected:
    Long(std::string type, int64_t value) : Object(std::move(type)), value_(value) {}

private:
    int64_t value_;
};

// Milliseconds since 1970-01-01 UTC.
class Date : public Long {
public:
    explicit Date(int64_t millis) : Long("Date", millis) {}
};

class Double : public Object {
public:
    explicit Double(double value) : Object("Double"), value_(value) {}
    double GetValue() const { return value_; }

private:
    double value_;
};

// UTF-8 text as bytes.
class String : public Object {
public:
    explicit String(std::string value) : Object("String"), value_(std::move(value)) {}
    const std::string& GetValue() const { return value_; }

protected:
    String(std::string type, std::string value) : Object(std::move(type)), value_(std::move(value)) {}

private:
    std::string value_;
};

class Xml : public String {
public:
    explicit Xml(std::string value) : String("Xml", std::move(value)) {}
};

class Binary : public Object {
public:
    explicit Binary(std::string value) : Object("Binary"), value_(std::move(value)) {}
    const std::string& GetValue() const { return value_; }

private:
    std::string value_;
};

// Owns its elements.
class List : public Object {
public:
    List() : Object("List") {}
    explicit List(std::vector<std::unique_ptr<Object>> items) : Object("List"), items_(std::move(items)) {}
    List& Add(std::unique_ptr<Object> item) {
        items_.push_back(std::move(item));
        return *this;
    }
    // The elements, still owned by the list.
    std::vector<Object*> GetValue() const;
    size_t Size() const { return items_.size(); }

private:
    std::vector<std::unique_ptr<Object>> items_;
};

// Keys ordered by plain byte comparison; owns its values.
class Map : public Object {
public:
    using Entries = std::map<std::string, std::unique_ptr<Object>>;
    Map() : Object("Map") {}
    explicit Map(Entries entries) : Object("Map"), entries_(std::move(entries)) {}
    // False, and the value dropped, when the key is there already: the first value stays.
    bool Insert(std::string key, std::unique_ptr<Object> value) {
        return entries_.try_emplace(std::move(key), std::move(value)).second;
    }
    // The values, still owned by the map.
    std::map<std::string, Object*> GetValue() const;
    // The value of a key, or null.
    Object* Find(const std::string& key) const;

private:
    Entries entries_;
};

class Fault : public Object {
public:
    Fault(std::string code, std::string message)
        : Object("Fault"), code_(std::move(code)), message_(std::move(message)) {}
    const std::string& fault_code() const { return code_; }
    const std::string& fault_message() const { return message_; }

private:
    std::string code_;
    std::string message_;
};

// Never created here; the writer knows its type name.
class Remote;

}  // namespace hessian::wrappers

namespace hessian {

// The text of a String (or Xml) value, cut at its first zero byte, as valid UTF-8:
// a character written as two surrogate sequences (as Java writers do) becomes the one
// character, and invalid bytes become U+FFFD.
std::string HessianStringToText(const wrappers::String& value);

}  // namespace hessian
