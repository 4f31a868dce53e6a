#include "misc.h"

#include <cstdlib>

#include "log.h"
#include "mem.h"

namespace {
constexpr const char* kModule = "src/misc";
}

STACK_T* stack_add(STACK_T* tail, const char* text) {
    auto* node = static_cast<STACK_T*>(xmalloc(sizeof(STACK_T)));
    if (node == nullptr) assertion_failed(kModule, __LINE__, __func__, sizeof(STACK_T));
    node->prev = tail;
    node->next = nullptr;
    node->data = xstrdup(text != nullptr ? text : "");
    if (tail != nullptr) {
        // Keep the list linear when appending in the middle.
        node->next = tail->next;
        if (tail->next != nullptr) tail->next->prev = node;
        tail->next = node;
    }
    return node;
}

void stack_free(STACK_T* stack) {
    if (stack == nullptr) return;
    while (stack->next != nullptr) stack = stack->next;
    while (stack != nullptr) {
        STACK_T* prev = stack->prev;
        if (stack->data == nullptr) assertion_failed(kModule, __LINE__, __func__);
        free(stack->data);
        free(stack);
        stack = prev;
    }
}
