"""Assertions and key views shared by the binding tests."""

import pytest

# The namespace the store keeps for its own keys.
INTERNAL = b"\xffmlx:"


def raises_exactly(cls, text, fn, *args, **kwargs):
    """Calls fn and asserts it raises exactly `cls` with the single argument `text`; gives the exception."""
    with pytest.raises(cls) as info:
        fn(*args, **kwargs)
    assert type(info.value) is cls
    assert info.value.args == (text,)
    return info.value


def keys_under(store, prefix):
    """The committed keys of `store` that begin with `prefix`, in order."""
    return [k for k, _ in store.scan_prefix(prefix)]


def user_pairs(pairs):
    """The (key, value) pairs of `pairs` outside the internal namespace."""
    return [(k, v) for k, v in pairs if not k.startswith(INTERNAL)]


def refuses_arguments(method, qualname):
    """Asserts that `method` takes neither positional nor keyword arguments, with the interpreter's own texts."""
    with pytest.raises(TypeError) as info:
        method(1)
    assert info.value.args == (f"{qualname}() takes no arguments (1 given)",)
    with pytest.raises(TypeError) as info:
        method(extra=1)
    assert info.value.args == (f"{qualname}() takes no keyword arguments",)
