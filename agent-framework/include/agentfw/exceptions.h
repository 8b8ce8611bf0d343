// Exceptions of the agent framework, thrown and caught by value where a
// result value cannot carry the failure.
#pragma once

#include <memory>

class Exception {
public:
    Exception() = default;
    Exception(const wchar_t *text, const wchar_t *detail, int code);
    Exception(const Exception &other);
    Exception &operator=(const Exception &other);
    ~Exception();

    int GetCode() const { return code_; }
    const wchar_t *GetText() const { return text_.get(); }
    const wchar_t *GetDetail() const { return detail_.get(); }

protected:
    // Code and the system's message for it; the text stays absent when it
    // cannot be allocated.
    void SetSystemError(int code);

private:
    int code_ = 0;
    std::unique_ptr<wchar_t[]> text_;
    std::unique_ptr<wchar_t[]> detail_;
};

class MemoryException : public Exception {
public:
    MemoryException();
};

class SystemException : public Exception {
public:
    SystemException(); // takes errno at construction
};

class SocketException : public Exception {
public:
    SocketException();
};
