import korvel


def test_exception_hierarchy_and_docs():
    assert korvel.KorvelError.__module__ == "korvel"
    assert korvel.KorvelError.__name__ == "KorvelError"
    assert issubclass(korvel.KorvelError, Exception)
    for sub in (korvel.ConflictError, korvel.ConnectionMemoryBudgetError, korvel.AlreadyRunningError):
        assert issubclass(sub, korvel.KorvelError)
        assert sub.__module__ == "korvel"
        assert sub.__doc__ and "recoverable" in sub.__doc__
    # The base class's docstring says which exception each kind of failure raises.
    doc = korvel.KorvelError.__doc__
    for raised in ("ConnectionMemoryBudgetError", "ConflictError", "AlreadyRunningError", "KeyError",
                   "ValueError", "NotImplementedError", "RuntimeError", "PanicException"):
        assert raised in doc, raised
    assert issubclass(korvel.PanicException, BaseException)
    assert not issubclass(korvel.PanicException, Exception)


def test_public_api_has_docstrings_and_stubs():
    import ast
    import pathlib

    stub = ast.parse((pathlib.Path(korvel.__file__).parent / "__init__.pyi").read_text())
    stubbed = {n.name for n in stub.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    stub_members = {
        n.name: {m.name for m in n.body if isinstance(m, (ast.FunctionDef, ast.AnnAssign)) and hasattr(m, "name")}
        | {m.target.id for m in n.body if isinstance(m, ast.AnnAssign)}
        for n in stub.body
        if isinstance(n, ast.ClassDef)
    }
    for name in korvel.__all__:
        obj = getattr(korvel, name)
        assert name in stubbed, name
        assert obj.__doc__, name
        if isinstance(obj, type) and not issubclass(obj, BaseException):
            for attr, member in vars(obj).items():
                if attr.startswith("_"):
                    continue
                # Every public method and attribute is in the stub too.
                assert attr in stub_members[name], f"{name}.{attr} is missing from the stub"
                if callable(member):
                    assert member.__doc__, f"{name}.{attr}"
