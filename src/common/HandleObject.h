// The common base of the objects behind the handles that one export closes (hash, session-key and
// MAC objects), so that closing through the base releases each kind properly.
#pragma once

class CHandleObject {
public:
    CHandleObject() = default;
    virtual ~CHandleObject() = default;

    CHandleObject(const CHandleObject&) = delete;
    CHandleObject& operator=(const CHandleObject&) = delete;
};
