import korvel


def test_exception_hierarchy_and_docs():
    assert korvel.KorvelError.__module__ == "korvel"
    assert korvel.KorvelError.__name__ == "KorvelError"
    assert issubclass(korvel.KorvelError, Exception)
    for sub in (korvel.ConflictError, korvel.ConnectionMemoryBudgetError, korvel.AlreadyRunningError):
        assert issubclass(sub, korvel.KorvelError)
        assert sub.__module__ == "korvel"
        assert sub.__doc__ and "recoverable" in sub.__doc__
    assert korvel.KorvelError.__doc__ == (
        "Base class for korvel's errors. Catch it to handle any korvel failure."
    )
    assert issubclass(korvel.PanicException, BaseException)
    assert not issubclass(korvel.PanicException, Exception)
