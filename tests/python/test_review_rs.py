"""Review findings of the report methods: argument refusal of the methods without parameters."""
import pytest


@pytest.mark.parametrize("name", ["storage_stats", "health_report"])
def test_report_methods_refuse_arguments_with_pythons_own_check(store, name):
    method = getattr(store, name)
    with pytest.raises(TypeError) as info:
        method(1)
    assert info.value.args == (f"Store.{name}() takes no arguments (1 given)",)
    with pytest.raises(TypeError) as info:
        method(extra=1)
    assert info.value.args == (f"Store.{name}() takes no keyword arguments",)
    # The refusal comes before the slot: a closed store gives the same error.
    store.close()
    with pytest.raises(TypeError, match="takes no arguments"):
        method(1)
