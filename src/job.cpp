/*
 * Words a message selection's rules for the walk's heading line, and tells whether a filter
 * command holds nothing but blanks.
 */
#include "job.h"

std::string MessageSelection::rulesText() const {
    std::string text;
    for (const std::string& expression : matches)
        text += "--match=" + expression + " ";
    if (ignoreCase)
        text += "--ignore-case ";
    if (largerThan)
        text += "--larger-than=" + std::to_string(*largerThan) + " ";
    if (!text.empty())
        text.pop_back();
    return text;
}

bool MessageSelection::filterIsBlank() const {
    return filterCmd && filterCmd->find_first_not_of(" \t\r\n") == std::string::npos;
}
