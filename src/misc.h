// Small helpers on C strings and plain records shared by every module:
// bounded copies, splitting and joining, string arrays, time ranges, FTP
// address strings, code tables and thin system-call wrappers. Strings and
// records they return are heap copies owned by the caller.
#pragma once

// A doubly linked list of heap strings (FTP listings, buffer comparisons).
struct STACK_T {
    STACK_T* prev;
    STACK_T* next;
    char* data;
};

// Appends a node holding a copy of `text` after `tail` (which may be null, to
// start a list) and returns the new node.
STACK_T* stack_add(STACK_T* tail, const char* text);
// Frees the whole list, whichever of its nodes is given.
void stack_free(STACK_T* stack);
