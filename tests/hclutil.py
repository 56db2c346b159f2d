"""Reading generated HCL back in tests.

python-hcl2 hands string values back as their source literal, quotes and
escapes included; `unquote` turns such a literal into the text it stands for.
"""
import re

import hcl2

_ESCAPE = re.compile(r'\\(u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|[nrt"\\])|\$\$\{|%%\{')
_SIMPLE = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def unquote(literal):
    assert literal.startswith('"') and literal.endswith('"'), literal
    body = literal[1:-1]

    def sub(match):
        text = match.group(0)
        if text == "$${":
            return "${"
        if text == "%%{":
            return "%{"
        code = match.group(1)
        if code[0] in "uU":
            return chr(int(code[1:], 16))
        return _SIMPLE[code]

    return _ESCAPE.sub(sub, body)


def loads(text):
    """Parses HCL text; raises when it is not valid HCL."""
    return hcl2.loads(text)
