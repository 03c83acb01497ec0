"""The module object: its public names, its classes and its exception classes."""
import importlib.util
import inspect
import os
import subprocess
from pathlib import Path

import pytest

from orvane_store import _native

from helpers import run_child

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(_native.__file__).resolve().parents[1]
VENV_PYTHON = REPO / ".venv" / "bin" / "python"
# The check the README gives; it prints where the package came from.
IMPORT_CHECK = "import orvane_store; from orvane_store import _native; print(orvane_store.__file__)"

EXCEPTIONS = [
    "OrvaneStoreError", "StoreClosedError", "StoreBusyError", "AlreadyOpenError", "ReservedKeyError",
    "TransactionFinishedError", "CorruptionError", "IoError", "DiskFullError", "NamespaceQuotaError",
]
CLASSES = ["Store", "Transaction", "VerificationReport"]


def test_public_names_in_order():
    assert _native.__all__ == CLASSES + EXCEPTIONS + ["__version__"]
    assert _native.__version__ == "0.3.2"
    assert _native.__doc__ == ""
    public = {name for name in dir(_native) if not name.startswith("__")}
    assert public == set(CLASSES + EXCEPTIONS)


def test_exception_hierarchy_and_names():
    base = _native.OrvaneStoreError
    assert base.__bases__ == (Exception,)
    for name in EXCEPTIONS:
        cls = getattr(_native, name)
        assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "_native")
        assert cls.__doc__ is None
        if cls is not base:
            assert cls.__bases__ == (base,)
    assert not issubclass(_native.IoError, OSError)
    assert not issubclass(_native.DiskFullError, OSError)


def test_exceptions_are_ordinary_python_classes():
    class Custom(_native.OrvaneStoreError):
        pass

    with pytest.raises(_native.OrvaneStoreError) as info:
        raise Custom("text")
    assert info.value.args == ("text",)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_constructor_docstring_or_subclasses(name):
    cls = getattr(_native, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__, cls.__doc__) == ("builtins", name, name, None)
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{name}' instances$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_take_no_attributes(store):
    tx = store.transaction()
    for obj in (store, tx):
        with pytest.raises(AttributeError):
            obj.extra = 1
    tx.rollback()


def test_a_second_module_object_shares_classes_and_exceptions():
    found = importlib.util.find_spec("orvane_store._native")
    other = importlib.util.module_from_spec(found)
    found.loader.exec_module(other)
    assert other is not _native
    for name in CLASSES + EXCEPTIONS:
        assert getattr(other, name) is getattr(_native, name)
    assert other.__all__ == _native.__all__


SIGNATURES = [
    ("Store", "open",
     '(path, *, durability="data", repair_torn_tail=True, max_bytes=None, namespace_max_bytes=None)'),
    ("Store", "verify", "(path)"),
    ("Store", "close", "($self)"),
    ("Store", "flush", "($self)"),
    ("Store", "get", "($self, key)"),
    ("Store", "contains", "($self, key)"),
    ("Store", "put", "($self, key, value)"),
    ("Store", "delete", "($self, key)"),
    ("Store", "scan_prefix", "($self, prefix)"),
    ("Store", "transaction", "($self)"),
    ("Store", "__enter__", "($self)"),
    ("Store", "__exit__", "($self, _exc_type, _exc_value, _traceback)"),
    ("Transaction", "get", "($self, key)"),
    ("Transaction", "contains", "($self, key)"),
    ("Transaction", "scan_prefix", "($self, prefix)"),
    ("Transaction", "put", "($self, key, value)"),
    ("Transaction", "delete", "($self, key)"),
    ("Transaction", "commit", "($self)"),
    ("Transaction", "commit_with_results", "($self)"),
    ("Transaction", "rollback", "($self)"),
    ("Transaction", "__enter__", "($self)"),
    ("Transaction", "__exit__", "($self, exc_type, _exc_value, _traceback)"),
]


@pytest.mark.parametrize("cls, name, signature", SIGNATURES)
def test_text_signatures(cls, name, signature):
    method = getattr(getattr(_native, cls), name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None
    inspect.signature(method)  # the inspect module understands it


def test_static_methods_need_no_store(store_path):
    assert isinstance(_native.Store.__dict__["open"], staticmethod)
    assert isinstance(_native.Store.__dict__["verify"], staticmethod)
    _native.Store.open(store_path).close()
    assert isinstance(_native.Store.verify(store_path), _native.VerificationReport)


# A fresh interpreter puts its working directory first on its path, so from the repository root no folder there may
# stand in for the package (PYTHONSAFEPATH is cleared, since it would keep the working directory off the path).
def test_the_module_imports_with_the_repository_root_as_working_directory():
    done = run_child(IMPORT_CHECK, build=BUILD, cwd=REPO, env={"PYTHONSAFEPATH": ""})
    assert done.returncode == 0, done.stderr
    assert Path(done.stdout.strip()).resolve() == BUILD / "orvane_store" / "__init__.py"


@pytest.mark.skipif(not VENV_PYTHON.exists(), reason="no .venv: scripts/setup.sh has not run")
def test_the_installed_module_imports_with_the_repository_root_as_working_directory(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONSAFEPATH")}

    def check(cwd):
        return subprocess.run([str(VENV_PYTHON), "-c", IMPORT_CHECK], cwd=cwd, env=env, capture_output=True,
                              text=True, timeout=60)

    elsewhere = check(tmp_path)
    if elsewhere.returncode != 0:
        pytest.skip(".venv holds no installed orvane_store")
    done = check(REPO)
    assert done.returncode == 0, done.stderr
    assert done.stdout == elsewhere.stdout
